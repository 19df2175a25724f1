// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/DesktopNotice.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {

const char* const Service = "org.freedesktop.Notifications";
// A notice goes away by itself after this; a service that does not answer
// within CallMs is taken for none, so the tray never waits long on it.
constexpr int ShownMs = 10000;
constexpr int CallMs = 2000;

bool ServiceOnBus(const QDBusConnection& Bus)
{
    if (!Bus.isConnected() || !Bus.interface())
        return false;
    if (Bus.interface()->isServiceRegistered(Service))
        return true;
    const QDBusReply<QStringList> activatable = Bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(Service);
}

// True when the service took the notice.
bool Notify(const QString& Title, const QString& Text, bool Warning)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!ServiceOnBus(bus))
        return false;
    QDBusInterface service(Service, "/org/freedesktop/Notifications", Service, bus);
    service.setTimeout(CallMs);
    // Urgency: 1 normal, 2 critical.
    const QVariantMap hints{{"urgency", QVariant::fromValue(uchar(Warning ? 2 : 1))}};
    // Services read the body as markup, also some that do not list
    // "body-markup" among their capabilities (dunst): escaped, a range's
    // name shows as written and loads nothing.
    const QDBusReply<uint> id = service.call("Notify", QString("Varno Tray"), uint(0), QString("varno"), Title,
                                             Text.toHtmlEscaped(), QStringList(), hints, ShownMs);
    return id.isValid();
}

} // namespace

void ShowDesktopNotice(QSystemTrayIcon* Icon, const QString& Title, const QString& Text, bool Warning)
{
    if (Notify(Title, Text, Warning) || !Icon)
        return;
    Icon->showMessage(Title, Text, Warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, ShownMs);
}

std::unique_ptr<QMessageBox> PlainMessageBox(QMessageBox::Icon Icon, const QString& Title, const QString& Text)
{
    auto box = std::make_unique<QMessageBox>(Icon, Title, Text, QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    return box;
}
