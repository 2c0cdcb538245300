#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A status text prepared for one line by the mnemonic-prefix rule of standard
// text drawing.
namespace launcher::ui {

// A status text as it is drawn on one line.
struct DisplayLine {
  std::u16string text;                  // what is drawn
  std::vector<std::size_t> underlined;  // indexes into `text` drawn underlined
  friend bool operator==(const DisplayLine&, const DisplayLine&) = default;
};

// Applies the mnemonic-prefix rule of standard text drawing: an ampersand is not
// drawn and underlines the character after it; two ampersands draw one; a final
// lone ampersand is dropped. The text is kept on one line: line feeds, carriage
// returns and other control characters are drawn as spaces.
DisplayLine PrepareDisplayLine(std::u16string_view text);

}  // namespace launcher::ui
