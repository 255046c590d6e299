// The pane's header: its symbol and state badge are drawn in the colours of
// an enabled header, whatever the header's state was when they changed. The
// pane disables the header while a vault's work runs and the work's end
// changes the state first, so a lock used to leave the padlock and the
// "Locked" badge in the greyed colours of a disabled header until the next
// lock state change.
#include "app/window/detail/VaultHeader.h"
#include "support/Named.h"

#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

TEST(VaultHeader, SymbolsChangedWhileDisabledAreDrawnEnabledAgain) {
    const QString path = QStringLiteral("/home/ann/Vault");
    VaultHeader working; // locked while its work ran, as the pane does it
    VaultHeader idle;    // locked with nothing running
    for (auto* header : {&working, &idle}) {
        header->resize(420, 80);
        header->showVault(QStringLiteral("Vault"), path, true, false);
    }
    working.setEnabled(false);
    working.showVault(QStringLiteral("Vault"), path, false, false);
    working.setEnabled(true);
    idle.showVault(QStringLiteral("Vault"), path, false, false);

    const auto* badge = uitest::named<QLabel>(&working, "stateBadge");
    EXPECT_EQ(badge->palette().color(QPalette::Active, QPalette::WindowText),
              uitest::named<QLabel>(&idle, "stateBadge")->palette().color(QPalette::Active, QPalette::WindowText));
    EXPECT_EQ(working.grab().toImage(), idle.grab().toImage()) << "the header looks as if it were disabled";

    // while disabled it does look disabled (the pane greys it during work)
    working.setEnabled(false);
    EXPECT_NE(working.grab().toImage(), idle.grab().toImage());
}
