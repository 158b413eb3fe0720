#pragma once

#include <QChar>

class QLineEdit;

namespace form {

// A character a number box takes: the digits, the signs, the locale's decimal point and
// backspace. Any other is replaced by NUL and refused.
bool numberKeyAllowed(QChar& key);

// Typed characters that cannot be part of a number never reach the box, and text that
// arrives otherwise (pasted, dropped) passes only when every character would have passed.
void filterNumberBox(QLineEdit* box);

} // namespace form
