#pragma once
// A notice to the user (a quota passed): through the desktop's notification
// service when the session bus has one, else by the tray icon as Qt's
// balloon.

#include <QString>
#include <QStringList>

class QSystemTrayIcon;

// The body as the notification service is sent it: a service that reads
// bodies as markup ("body-markup" among its capabilities) gets the text
// escaped, so that a range's name shows as written and loads nothing.
QString NoticeBody(const QString& Text, const QStringList& Capabilities);

// Shows Text under Title. Icon is the fallback when there is no
// notification service (the balloon shows plain text); null for none.
void ShowDesktopNotice(QSystemTrayIcon* Icon, const QString& Title, const QString& Text, bool Warning);
