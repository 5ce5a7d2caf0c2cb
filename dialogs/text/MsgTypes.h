#pragma once

#include <cstdint>

namespace kiv {

// Kinds of message: default caption and icon of the message dialog.
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons of the message dialog; TMsgBut holds a set of them, bit n for ordinal n.
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbClose, mbIgnore, mbAbort };
using TMsgBut = std::uint8_t;
constexpr TMsgBut MsgBut(TMsgDlgBtn b) {
  return static_cast<TMsgBut>(1u << b);
}

// Result numbers of a modal window.
namespace ModalResult {
inline constexpr int OK = 1;
inline constexpr int Cancel = 2;
inline constexpr int Abort = 3;
inline constexpr int Ignore = 5;
inline constexpr int Yes = 6;
inline constexpr int No = 7;
}  // namespace ModalResult

}  // namespace kiv
