#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "Format.h"

// The workbench's own texts, as the user sees them.
namespace kiv::Text {

inline constexpr const char* Connecting = "Connecting...";
inline constexpr const char* Testing = "Testing...";
inline constexpr const char* Updating = "Update...";
inline constexpr const char* Ok = "OK";
inline constexpr const char* ErrorsFound = "Errors found * Fehler gefunden";
inline constexpr const char* Error = "ERROR";
inline constexpr const char* NoValue = "---";
// An interrupted run shows no dialog; its outcome carries this as the failure text.
inline constexpr const char* Interrupted = "Interrupted";

inline constexpr const char* ErrorCaption = "Error";
inline constexpr const char* InfoCaption = "INFO";

inline constexpr const char* CantConnect =
    "Can't connect to Programmer\r\nVerbindung zum Programmer nicht m\xC3\xB6glich\r\n";
inline constexpr const char* WrongType = "Wrong programmer type\r\nFalscher Programmer";
inline constexpr const char* CantSetLeds = "Can't set Leds\r\n";

inline constexpr const char* NotFound = "KIV-PROG not found";
inline constexpr const char* ReadingSystemData = "Error Reading System-Data\r\n";
inline constexpr const char* WritingFlash = "Error writing Flash\r\n";
inline constexpr const char* UpToDate =
    "Firmware is up to date\r\nFirmware ist auf dem aktuellen Stand";

// The downgrade policy kept a programmer whose firmware is newer than the image.
inline std::string NewerKept(std::uint8_t programmer, std::uint8_t image) {
  return "Firmware " + VersionText(programmer) + " is newer than the image's " +
         VersionText(image) + "\r\nLeft as it is: no downgrade";
}

// An image whose end lies below its start leaves the progress bar no range to show.
inline std::string RangeError(std::uint32_t end, std::uint32_t start) {
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "Invalid firmware image\r\nEnd offset 0x%06X lies below the image start 0x%06X",
                static_cast<unsigned>(end), static_cast<unsigned>(start));
  return buf;
}

}  // namespace kiv::Text
