// Console operations named in text.
#include "operations.h"

namespace console_test {

// Turns the escapes listed in operations.h into bytes. A backslash as the last character stays a
// backslash, and a backslash before any letter not handled here gives that letter, so "\q" becomes
// "q".
std::string unescaped(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char kind = text[++i];
    if (kind == 'x' && i + 2 < text.size() + 1) {
      // The two characters after the 'x' are read as one hexadecimal byte, and i moves past them.
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      // plain and meant run in parallel: a letter's index in plain picks its byte in meant, so 'n'
      // at index 1 gives a newline.
      const std::string_view plain = "enrt\\", meant = "\x1b\n\r\t\\";
      const std::size_t at = plain.find(kind);
      bytes += at == std::string_view::npos ? kind : meant[at];
    }
  }
  return bytes;
}

std::string letters(int count) {
  std::string text;
  // The letters cycle through the alphabet, so letters(28) ends "yzab". A count of zero or less
  // gives an empty string.
  for (int i = 0; i < count; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

bool perform(std::string_view operation, Operations& on) {
  const std::size_t equals = operation.find('=');
  // Without '=', the whole operation is the name and the argument is empty. std::stoi throws on an
  // empty or non-numeric argument.
  const std::string_view name = operation.substr(0, equals);
  const std::string argument(equals == std::string_view::npos ? "" : operation.substr(equals + 1));
  const auto number = [&] { return std::stoi(argument); };
  if (name == "bg") {
    on.text_background(number());
  } else if (name == "fg") {
    on.text_colour(number());
  } else if (name == "goto") {
    // For "goto=3,4", stoi stops at the comma to give 3, and the second call reads "4" after it.
    on.gotoxy(std::stoi(argument), std::stoi(argument.substr(argument.find(',') + 1)));
  } else if (name == "clreol") {
    on.clreol();
  } else if (name == "write" || name == "writeln") {
    on.text(unescaped(argument), name == "writeln");
  } else if (name == "letters") {
    on.text(letters(number()), false);
  } else if (name == "number") {
    on.number(number());
  } else {
    return false;
  }
  return true;
}

}  // namespace console_test
