#include <uuid/uuid.h>

#include "RunId.h"

namespace kiv {

std::string NewRunId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace kiv
