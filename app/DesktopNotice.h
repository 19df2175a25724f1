// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Telling the user: a notice (a quota passed) through the desktop's
// notification service when the session bus has one, else by the tray icon
// as Qt's balloon; and message boxes. Both may quote texts from files,
// which must show as written, never as markup.

#include <QMessageBox>
#include <QString>

#include <memory>

class QSystemTrayIcon;


// Shows Text under Title. Icon is the fallback when there is no
// notification service (the balloon shows plain text); null for none.
void ShowDesktopNotice(QSystemTrayIcon* Icon, const QString& Title, const QString& Text, bool Warning);

// A message box with Text as plain text: QMessageBox would take a text that
// begins with something like a tag ("'<b>80</b>' is not a valid integer
// value", from a ranges file) for rich text.
std::unique_ptr<QMessageBox> PlainMessageBox(QMessageBox::Icon Icon, const QString& Title, const QString& Text);
