// Code 128 (ISO/IEC 15417) as pure functions: the bytes of a setting code
// in, the symbol's characters and its bars and spaces out. No drawing, no
// files, no state; the barcode layer (barcode.h) draws what this returns.
//
// Every byte value 0 to 255 is encoded as it is. Bytes 0x80 and above go
// through FNC4: one FNC4 before a single such byte, or two FNC4s that latch
// the extended range for a run of them. The choice of code sets A, B and C,
// shifts and FNC4s is the shortest symbol the standard allows (a shortest
// path over the encoder's states), so a long key or SSID stays as narrow as
// Code 128 can make it.
//
// What a reader must do with it: nothing special. The symbol has no FNC1,
// FNC2 or FNC3 and no reader-initialisation; set C is used only outside the
// extended latch, and an FNC4 always comes before a Shift, never after, so
// readers that differ on those corners read these symbols alike.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace keyferry {

// Symbol character values, as the standard numbers them.
inline constexpr int kCode128StartA = 103;
inline constexpr int kCode128StartB = 104;
inline constexpr int kCode128StartC = 105;
inline constexpr int kCode128Stop = 106;

// Modules a symbol character is wide; the stop character has 13.
inline constexpr int kCode128CharacterModules = 11;
inline constexpr int kCode128StopModules = 13;

// The symbol's character values in order: a start character, the data
// characters (with code set changes, shifts and FNC4s), the check character
// (mod 103) and the stop character. Empty input gives start B, check, stop.
std::vector<int> Code128SymbolValues(std::string_view bytes);

// The modules of those characters from the first bar to the last, true for
// a bar; no quiet zones. 11 modules a character, 13 for the stop.
// REQUIRES: every value is 0 to 106.
std::vector<bool> Code128Modules(const std::vector<int>& values);

}  // namespace keyferry
