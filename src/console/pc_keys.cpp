// The one table of PC key codes.
#include "console/pc_keys.h"

#include <array>

namespace console {

namespace {

// The key codes of one key alone and with each modifier.
struct Remap {
  std::uint8_t scan;
  bool separate_only;  // the main block's key of the same scan code keeps it
  std::uint8_t plain, shift, ctrl, alt;
};

constexpr std::array REMAPS = std::to_array<Remap>({
    {scan::TAB, false, 15, 15, 148, 165},   // a plain Tab is a character; Shift+Tab is 15
    {scan::ENTER, true, 28, 28, 28, 166},   // the keypad's Enter
    {scan::SLASH, true, 53, 53, 149, 164},  // the keypad's /
    {55, false, 55, 55, 150, 55},           // the keypad's *
    {scan::HOME, false, 71, 71, 119, 151},
    {scan::UP, false, 72, 72, 141, 152},
    {scan::PAGE_UP, false, 73, 73, 132, 153},
    {74, false, 74, 74, 142, 74},  // the keypad's -
    {scan::LEFT, false, 75, 75, 115, 155},
    {scan::KEYPAD_CENTRE, false, 76, 76, 143, 76},
    {scan::RIGHT, false, 77, 77, 116, 157},
    {78, false, 78, 78, 144, 78},  // the keypad's +
    {scan::END, false, 79, 79, 117, 159},
    {scan::DOWN, false, 80, 80, 145, 160},
    {scan::PAGE_DOWN, false, 81, 81, 118, 161},
    {scan::INSERT, false, 82, 82, 146, 162},
    {scan::DELETE, false, 83, 83, 147, 163},
    {scan::function_key(11), false, 133, 135, 137, 139},
    {scan::function_key(12), false, 134, 136, 138, 140},
});

std::uint8_t pick(const Remap& remap, Modifier modifier) {
  switch (modifier) {
    case Modifier::Alt:
      return remap.alt;
    case Modifier::Ctrl:
      return remap.ctrl;
    case Modifier::Shift:
      return remap.shift;
    case Modifier::None:
      break;
  }
  return remap.plain;
}

}  // namespace

// F1 to F10 move by 25, 35 and 45 with Shift, Ctrl and Alt; Alt with the
// digit row, - and = gives 120 to 131; every other key gives its scan code.
std::uint8_t key_code(PcKey key, Modifier modifier) {
  const std::uint8_t scan = key.scan;
  if (scan >= scan::function_key(1) && scan <= scan::function_key(10)) {
    constexpr std::array<std::uint8_t, 4> OFFSETS{0, 25, 35, 45};
    return static_cast<std::uint8_t>(scan + OFFSETS[static_cast<std::size_t>(modifier)]);
  }
  if (scan >= 2 && scan <= 13 && modifier == Modifier::Alt)
    return static_cast<std::uint8_t>(scan + 118);
  for (const Remap& remap : REMAPS) {
    if (remap.scan == scan && (key.separate || !remap.separate_only)) return pick(remap, modifier);
  }
  return scan;
}

}  // namespace console
