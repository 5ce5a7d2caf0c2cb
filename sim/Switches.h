#pragma once

#include <string>

#include "Config.h"

namespace kiv::sim {

// Parses one switch of the stand-in into config: a setting "NAME=VALUE" or a link fault
// "KIND[:ARG]@CMD[#N]" (SwitchHelp lists them all). Returns an error text, empty when all went
// well.
std::string ApplySwitch(TConfig& config, const std::string& text);
// Several switches separated by commas; empty items are skipped.
std::string ApplySwitches(TConfig& config, const std::string& commaSeparated);

// Every switch with its meaning, one per line, for the help of each program that offers the
// stand-in (kivprog-sim, kivprog --simulate, Kiv_Tool_ --simulate). Built from the very tables
// the parser reads, so a new switch cannot be left out.
std::string SwitchHelp();

}  // namespace kiv::sim
