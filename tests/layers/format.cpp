// The format engine linked alone.
#include "format/format.h"
#include "tests/layers/layer_program.h"

int main() {
  CHAR16 name[16] = {};
  UnicodeFormat(name, sizeof name, u"Boot%04X", 7u);
  return name[7] == u'7' ? Uses(FormatCore) : 1;
}
