// The PC keyboard's key codes, one table for every back end: an extended
// key gives 0, then its key code, which is its scan code (set 1) remapped
// by the modifier held - Alt first, then Ctrl, then Shift. A terminal's
// decoder and the Win32 key records' translation both name a key by its
// scan code and ask here.
#pragma once

#include <cstdint>

namespace console {

enum class Modifier { None, Shift, Ctrl, Alt };

// The modifier that counts when several are held.
constexpr Modifier counted_modifier(bool shift, bool ctrl, bool alt) {
  if (alt) return Modifier::Alt;
  if (ctrl) return Modifier::Ctrl;
  return shift ? Modifier::Shift : Modifier::None;
}

// A key by its scan code. `separate`: a key of the separate cursor and
// editing block, or the numeric keypad's Enter or /, which share their
// scan codes with keys of the main block.
struct PcKey {
  std::uint8_t scan = 0;
  bool separate = false;
};

// Scan codes the back ends name.
namespace scan {
inline constexpr std::uint8_t BACKSPACE = 14;
inline constexpr std::uint8_t TAB = 15;
inline constexpr std::uint8_t ENTER = 28;
inline constexpr std::uint8_t SLASH = 53;
inline constexpr std::uint8_t HOME = 71;
inline constexpr std::uint8_t UP = 72;
inline constexpr std::uint8_t PAGE_UP = 73;
inline constexpr std::uint8_t LEFT = 75;
inline constexpr std::uint8_t KEYPAD_CENTRE = 76;
inline constexpr std::uint8_t RIGHT = 77;
inline constexpr std::uint8_t END = 79;
inline constexpr std::uint8_t DOWN = 80;
inline constexpr std::uint8_t PAGE_DOWN = 81;
inline constexpr std::uint8_t INSERT = 82;
inline constexpr std::uint8_t DELETE = 83;
// F1 to F12, n from 1.
constexpr std::uint8_t function_key(int n) {
  return static_cast<std::uint8_t>(n <= 10 ? 58 + n : 76 + n);
}
}  // namespace scan

// The key code of an extended key: the key's scan code remapped by the
// modifier, as the PC BIOS remaps it.
std::uint8_t key_code(PcKey key, Modifier modifier);

}  // namespace console
