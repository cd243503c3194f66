#pragma once
// The control centre's application icon (window, tray, splash), drawn in code.
#include <QIcon>

QIcon ApplicationIcon();
