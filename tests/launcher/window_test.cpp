/*
 * Checks the launcher window's fixed layout and its behaviour as a window: its size, frameless
 * mask and centring, its four tiles and five hot zones with their home rectangles, and the
 * tile-button hit test. It also covers hiding to and showing from the tray, ending the launcher
 * from the tray menu or by closing, moving by the top band, and hover marks. Quitting and moving
 * go through the fixture's hooks, so quits_ and moves_ count them.
 */
#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include "launcher_fixture.h"

TEST_F(LauncherWindowTest, CreatedBorderlessShapedAndCentred) {
    EXPECT_EQ(window_->windowTitle(), "Korvane Video Forensics");
    EXPECT_TRUE(window_->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window_->size(), QSize(680, 372));
    const QRect area = window_->screen()->availableGeometry();
    EXPECT_EQ(window_->geometry().center().x(), area.center().x());
    // The window must be exactly centred across, while up and down the test allows one pixel of
    // rounding.
    EXPECT_LE(std::abs(window_->geometry().center().y() - area.center().y()), 1);

    // The picture area starts two rows down; only the tab reaches the top edge.
    struct Case {
        QPoint point;
        bool inside;
    };
    // Rows 0 and 1 are outside the mask except over the tab, which reaches row 0 at x 70 and row 1
    // at x 20 and 120 but not at x 121. Column 0 near the top, x 680 and the bottom-right corner
    // (679,371) are also outside.
    const Case cases[] = {
        {{340, 0}, false}, {{340, 1}, false}, {{340, 2}, true},  {{18, 0}, false},
        {{20, 1}, true},   {{70, 0}, true},   {{120, 1}, true},  {{121, 1}, false}, {{0, 2}, false},
        {{1, 200}, true},  {{679, 200}, true}, {{680, 200}, false}, {{340, 371}, true}, {{679, 371}, false},
    };
    const QRegion mask = window_->mask();
    for (const Case& c : cases) EXPECT_EQ(mask.contains(c.point), c.inside) << c.point.x() << "," << c.point.y();

    EXPECT_EQ(window_->CurrentTile(), 0);
    EXPECT_EQ(window_->SlideOffset(), 0);
    EXPECT_FALSE(window_->IsAnimating());
}

TEST_F(LauncherWindowTest, TilesAndButtonsInTheirPlaces) {
    struct TileCase {
        const char* caption;
        uint32_t icon, picture;
    };
    const TileCase tiles[] = {{"CCTV DVR", 167, 152}, {"CAMERAS", 150, 155}, {"RECORDERS", 151, 156}, {"REPAIR", 168, 153}};
    ASSERT_EQ(window_->Tiles().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(window_->Tiles()[i].caption, tiles[i].caption);
        EXPECT_EQ(window_->Tiles()[i].icon, tiles[i].icon);
        EXPECT_EQ(window_->Tiles()[i].picture, tiles[i].picture);
    }

    struct ZoneCase {
        int command;
        uint32_t picture;
        int cells;
        QRect home;  // left, top, right, bottom with right and bottom outside
    };
    // r takes an exclusive right and bottom, so r(629, 2, 676, 24) is the 47 by 22 rectangle from
    // (629,2) to (675,23).
    auto r = [](int l, int t, int rr, int b) { return QRect(QPoint(l, t), QPoint(rr - 1, b - 1)); };
    // Zone 0 sits in the top band. Zones 1 to 4 are the start buttons of tiles 0 to 3, and their
    // homes lie a further 680 per tile to the right, so they ride along with the strip.
    const ZoneCase zones[] = {
        {4002, 157, 4, r(629, 2, 676, 24)},
        {4003, 165, 3, r(374, 222, 532, 274)},
        {4004, 165, 3, r(680 + 385, 202, 680 + 543, 254)},
        {4005, 165, 3, r(1360 + 385, 202, 1360 + 543, 254)},
        {4006, 165, 3, r(2040 + 372, 202, 2040 + 530, 254)},
    };
    ASSERT_EQ(window_->Zones().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const HotZone& zone = window_->Zones()[i];
        EXPECT_EQ(zone.command, zones[i].command);
        EXPECT_EQ(zone.picture, zones[i].picture);
        EXPECT_EQ(zone.cells, zones[i].cells);
        EXPECT_EQ(window_->ZoneHomes()[i], zones[i].home);
        EXPECT_EQ(zone.rect, zones[i].home);
    }
    // Each zone has exactly the size of one cell of its picture.
    for (const HotZone& zone : window_->Zones()) {
        const QImage* image = PngImageCache::Instance().GetImage(zone.picture);
        ASSERT_NE(image, nullptr);
        // For example, picture 165 is 474 by 52 with 3 cells, giving 158 by 52, which matches
        // r(374, 222, 532, 274).
        EXPECT_EQ(zone.rect.size(), QSize(image->width() / zone.cells, image->height()));
    }
}

TEST_F(LauncherWindowTest, PointsOnTheTileButtons) {
    struct Case {
        QPoint point;
        int tile;
    };
    // The tile buttons cover y 317..362. Across, each 170-pixel column holds a button from 6 to
    // 162, so x 5, 163 and 673 fall between buttons, and x -164 and 686 lie outside all four.
    const Case cases[] = {
        {{6, 317}, 0},    {{162, 362}, 0},  {{5, 330}, -1},   {{163, 330}, -1}, {{176, 330}, 1},  {{350, 340}, 2},
        {{516, 340}, 3},  {{672, 340}, 3},  {{673, 340}, -1}, {{100, 316}, -1}, {{100, 363}, -1}, {{-164, 330}, -1},
        {{686, 330}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(window_->TileButtonAt(c.point), c.tile) << c.point.x() << "," << c.point.y();
}

TEST_F(LauncherWindowTest, CloseButtonHidesToTheTrayAndTheTrayBringsItBackOnTop) {
    QSystemTrayIcon* tray = window_->TrayIcon();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->toolTip(), "Korvane ");
    EXPECT_FALSE(tray->icon().isNull());
    EXPECT_TRUE(tray->isVisible());

    // Zone 0 is the close button. Clicking it hides the window, keeps the tray icon and does not
    // call the quit hook.
    Click(ZoneCentre(0));
    ASSERT_TRUE(WaitUntil([&] { return !window_->isVisible(); }));
    EXPECT_TRUE(tray->isVisible());
    EXPECT_EQ(quits_, 0);

    // A click on the icon shows the window, above the others from then on.
    emit tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->windowFlags() & Qt::WindowStaysOnTopHint);
    // Clicked again, the icon hides the window; a right click changes nothing.
    emit tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window_->isVisible());
    emit tray->activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(window_->isVisible());
    // A double click shows the hidden window as Trigger does, again kept above other windows.
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(quits_, 0);
}

TEST_F(LauncherWindowTest, TrayMenuCloseEndsTheLauncher) {
    QMenu* menu = window_->TrayMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(window_->TrayIcon()->contextMenu(), menu);
    ASSERT_EQ(menu->actions().size(), 1);
    QAction* close = menu->actions()[0];
    EXPECT_EQ(close->text(), "Close");

    // Hidden to the tray first: Close ends the launcher all the same.
    window_->OnCommand(launcher_cmd::HideWindow);
    close->trigger();
    // Close also hides the tray icon and calls the quit hook exactly once.
    EXPECT_FALSE(window_->TrayIcon()->isVisible());
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(quits_, 1);
}

TEST_F(LauncherWindowTest, ClosingTheWindowOtherwiseEndsTheLauncherToo) {
    // A close that does not come from the tray menu also calls the quit hook once.
    window_->close();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(quits_, 1);
}

TEST_F(LauncherWindowTest, PressInTheTopBandMovesTheWindow) {
    struct Case {
        QPoint point;
        int moves;
        bool drags;
    };
    // The band covers rows 0 to 27: y 27 still moves the window, while y 28 starts a strip drag.
    // The point (650,10) lies inside the close button zone, so the zone takes the press and the
    // window does not move.
    const Case cases[] = {
        {{300, 10}, 1, false},   // top band
        {{300, 27}, 1, false},   // last row of the band
        {{300, 28}, 0, true},    // picture area
        {{650, 10}, 0, false},   // close button: pressed, not moved
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point.y());
        moves_ = 0;
        window_->OnLButtonDown(c.point);
        EXPECT_EQ(moves_, c.moves);
        EXPECT_EQ(window_->IsDragging(), c.drags);
        // The release at (0,0), a slide brought to rest and a cleared hover give each case the
        // same starting state.
        window_->OnLButtonUp(QPoint(0, 0));
        SlideToRest();
        window_->OnMouseLeave();
    }
}

TEST_F(LauncherWindowTest, HoverMarksFollowTheMouseAndLeaveClearsThem) {
    QTest::mouseMove(window_.get(), QPoint(350, 340));
    // (350,340) lies on tile 2's button, so only the tile hover is set; over a zone the tile hover
    // goes back to -1.
    EXPECT_EQ(window_->HoverTile(), 2);
    EXPECT_EQ(window_->HoverZone(), -1);
    QTest::mouseMove(window_.get(), ZoneCentre(1));
    EXPECT_EQ(window_->HoverTile(), -1);
    EXPECT_EQ(window_->HoverZone(), 1);
    EXPECT_TRUE(window_->Zones()[1].hover);
    QTest::mouseMove(window_.get(), ZoneCentre(0));
    EXPECT_EQ(window_->HoverZone(), 0);
    EXPECT_FALSE(window_->Zones()[1].hover);
    // The hover mark moves from zone 1 to zone 0, and the old zone's flag is cleared.
    EXPECT_TRUE(window_->Zones()[0].hover);
    // OnMouseLeave clears both the hovered zone index and that zone's hover flag.
    window_->OnMouseLeave();
    EXPECT_EQ(window_->HoverZone(), -1);
    EXPECT_FALSE(window_->Zones()[0].hover);
}
