#pragma once
// A notice to the user (a quota passed): through the desktop's notification
// service when the session bus has one, else by the tray icon as Qt's
// balloon.

#include <QString>

class QSystemTrayIcon;


// Shows Text under Title. Icon is the fallback when there is no
// notification service (the balloon shows plain text); null for none.
void ShowDesktopNotice(QSystemTrayIcon* Icon, const QString& Title, const QString& Text, bool Warning);
