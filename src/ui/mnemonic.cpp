// A status text prepared for one line by the mnemonic-prefix rule of standard
// text drawing.
#include "ui/mnemonic.h"

namespace launcher::ui {

namespace {
char16_t SingleLine(char16_t c) {
  return (c < u' ' || c == u'\x7f') ? u' ' : c;
}
}  // namespace

DisplayLine PrepareDisplayLine(std::u16string_view text) {
  DisplayLine line;
  line.text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'&') {
      line.text.push_back(SingleLine(text[i]));
      continue;
    }
    if (i + 1 == text.size()) {
      break;
    }
    ++i;
    if (text[i] != u'&') {
      line.underlined.push_back(line.text.size());
    }
    line.text.push_back(SingleLine(text[i]));
  }
  return line;
}

}  // namespace launcher::ui
