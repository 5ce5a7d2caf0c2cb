#include <windows.h>

#include <rpc.h>

#include <cctype>

#include "RunId.h"

namespace kiv {

std::string NewRunId() {
  UUID id;
  UuidCreate(&id);
  RPC_CSTR text = nullptr;
  if (UuidToStringA(&id, &text) != RPC_S_OK || !text) return {};
  std::string out(reinterpret_cast<const char*>(text));
  RpcStringFreeA(&text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kiv
