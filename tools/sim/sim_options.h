// vexa-sim's command line: its options and its two forms (serving, and
// --stop), one row each, read by the parser and the usage text alike.
#pragma once

#include <cstdint>
#include <string>

#include "command_line.h"

namespace vexa_sim {

// Two endpoints each; the fake services listen at no more than 63.
constexpr int32_t kMaxInstances = 31;
// A display id's low byte goes into the frame mark.
constexpr int32_t kMaxDisplays = 256;

const vexa_tools::Grammar& sim_grammar();

// --size's WIDTHxHEIGHT; false unless both are whole numbers from 1 to 8192.
bool parse_size(const std::string& text, int32_t& width, int32_t& height);

// --rotate-after's MS:DEG; false unless MS is a whole number from 0 to
// 86400000 and DEG one of 0, 90, 180 and 270.
bool parse_turn(const std::string& text, int32_t& after_ms, int32_t& degrees);

}  // namespace vexa_sim
