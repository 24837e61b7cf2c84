/*
 * Drives the launcher's strip of four 680-pixel tiles through tile-button presses, drags and timer
 * ticks, and checks the slide state left behind. A slide sets CurrentTile to the target at once.
 * SlideOffset holds how far the strip still stands from that tile, and each OnTimer tick moves it
 * SlideStep closer to zero until IsAnimating turns false and the timer stops. A drag moves the
 * offset with the mouse, and on release the tile is chosen by how far the strip was pulled. The
 * start-button zones, the indicator and the painted pictures must all follow the offset.
 */
#include <QTest>

#include "launcher_fixture.h"

namespace {

// The centre of a tile's button, so a press there chooses the tile instead of starting a drag.
QPoint TileButtonPoint(int tile) { return CDlgPreview::TileButtonRect(tile).center(); }

}  // namespace

TEST_F(LauncherWindowTest, TileButtonSlidesTheStripToItsTile) {
    struct Case {
        int from, to;
        int offset, step;
        std::vector<int> offsets;  // after each tick
    };
    // From tile 0 to 3 the offset starts at 3 × 680 = 2040 with step 204, a tenth, so ten ticks
    // reach 0. From 0 to 1 it is 680 and 68, and back from 3 to 1 it is -1360 and 136. When the
    // offset is 0 the step is 20 and one tick ends the slide.
    const Case cases[] = {
        {0, 3, 2040, 204, {1836, 1632, 1428, 1224, 1020, 816, 612, 408, 204, 0}},
        {0, 1, 680, 68, {612, 544, 476, 408, 340, 272, 204, 136, 68, 0}},
        {3, 1, -1360, 136, {-1224, -1088, -952, -816, -680, -544, -408, -272, -136, 0}},
        {2, 2, 0, 20, {0}},  // the current tile's own button: one tick and done
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
        // A press on a tile button is enough to start its slide; this setup press is never
        // released.
        window_->OnLButtonDown(TileButtonPoint(c.from));
        SlideToRest();
        ASSERT_EQ(window_->CurrentTile(), c.from);

        window_->OnLButtonDown(TileButtonPoint(c.to));
        window_->OnLButtonUp(TileButtonPoint(c.to));
        EXPECT_EQ(window_->CurrentTile(), c.to);
        EXPECT_EQ(window_->SlideOffset(), c.offset);
        EXPECT_EQ(window_->SlideStep(), c.step);
        EXPECT_TRUE(window_->IsAnimating());
        EXPECT_TRUE(window_->SlideTimer().isActive());
        EXPECT_EQ(window_->SlideTimer().interval(), 30);
        std::vector<int> seen;
        // The 100-tick cap makes a slide that never ends fail the comparison instead of hanging
        // the test.
        while (window_->IsAnimating() && seen.size() < 100) {
            window_->OnTimer();
            seen.push_back(window_->SlideOffset());
        }
        EXPECT_EQ(seen, c.offsets);
        EXPECT_FALSE(window_->SlideTimer().isActive());
    }
}

TEST_F(LauncherWindowTest, StartButtonsMoveWithTheStrip) {
    window_->OnLButtonDown(TileButtonPoint(3));
    // Half way the start buttons of tiles 1 and 2 pass through the window.
    for (int i = 0; i < 5; ++i) window_->OnTimer();
    // Five ticks of 204 from 2040 leave 1020.
    EXPECT_EQ(window_->SlideOffset(), 1020);
    // A zone's left edge is its home left plus the offset minus 680 × current tile: 1745 + 1020 −
    // 2040 = 725 for zone 3.
    EXPECT_EQ(window_->Zones()[3].rect.left(), 1360 + 385 + 1020 - 2040);
    SlideToRest();
    // At rest on tile 3 its start button, zone 4, lands at its home x 2412 − 2040 = 372, while the
    // close button, zone 0, never moves.
    EXPECT_EQ(window_->Zones()[4].rect, QRect(QPoint(372, 202), QPoint(529, 253)));
    EXPECT_EQ(window_->Zones()[1].rect.left(), 374 - 2040);
    EXPECT_EQ(window_->Zones()[0].rect, window_->ZoneHomes()[0]);
    // Only the start button of the shown tile answers a press.
    EXPECT_EQ(window_->HitTestZone(QPoint(450, 230)), 4);
    EXPECT_EQ(window_->HitTestZone(QPoint(380, 250)), 4);
    // Zone 4 spans x 372..529 and y 202..253, so (400,265) lies below it and hits no zone.
    EXPECT_EQ(window_->HitTestZone(QPoint(400, 265)), -1);
}

TEST_F(LauncherWindowTest, SlideRunsOnItsTimer) {
    // Nothing calls OnTimer here, so only the window's own timer can bring the slide to rest.
    window_->OnLButtonDown(TileButtonPoint(1));
    ASSERT_TRUE(window_->IsAnimating());
    ASSERT_TRUE(WaitUntil([&] { return !window_->IsAnimating(); }));
    EXPECT_EQ(window_->SlideOffset(), 0);
    EXPECT_EQ(window_->CurrentTile(), 1);
}

TEST_F(LauncherWindowTest, PressesDuringASlideAreIgnored) {
    window_->OnLButtonDown(TileButtonPoint(2));
    window_->OnTimer();
    const int offset = window_->SlideOffset();
    // Another tile button, and a start button that is passing by.
    window_->OnLButtonDown(TileButtonPoint(0));
    // While the strip is animating, a press on another tile button changes neither the target tile
    // nor the offset.
    EXPECT_EQ(window_->CurrentTile(), 2);
    EXPECT_EQ(window_->SlideOffset(), offset);
    window_->OnTimer();
    window_->OnTimer();
    // Zone 2 is tile 1's start button. Three ticks into the slide from 0 to 2 the offset is 1360 −
    // 408 = 952, which puts its left edge at 1065 + 952 − 1360 = 657, inside the window.
    const QPoint passing(window_->Zones()[2].rect.left() + 5, 230);
    ASSERT_LT(passing.x(), 680);
    ASSERT_EQ(window_->HitTestZone(passing), 2);
    window_->OnLButtonDown(passing);
    // HitTestZone does find it, yet the press neither marks the zone pressed nor starts a drag.
    EXPECT_FALSE(window_->Zones()[2].pressed);
    EXPECT_FALSE(window_->IsDragging());
}

TEST_F(LauncherWindowTest, DragOverAQuarterMovesOnOneTile) {
    struct Case {
        int from;
        int dx;
        int tile;    // current tile after the release
        int offset;  // slide offset right after the release
    };
    // A quarter of 680 is 170. A pull of 171 moves on one tile, and the offset is re-expressed
    // from the new tile: -171 at tile 0 becomes 680 − 171 = 509 at tile 1. A pull of exactly 170
    // stays put. With no tile beyond, tile 3 pulled by -400 and tile 0 pulled by 300 stay. Tile 2
    // pulled by -680 lands on tile 3 at offset 0.
    const Case cases[] = {
        {0, -171, 1, 509},  {0, -170, 0, -170}, {0, 300, 0, 300},   {1, 171, 0, -509},
        {1, 170, 1, 170},   {3, -400, 3, -400}, {3, 200, 2, -480},  {2, -680, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " by " + std::to_string(c.dx));
        window_->OnLButtonDown(TileButtonPoint(c.from));
        SlideToRest();
        const QPoint start(340, 150);
        window_->OnLButtonDown(start);
        ASSERT_TRUE(window_->IsDragging());
        window_->OnMouseMove(start + QPoint(c.dx / 2, 3));
        window_->OnMouseMove(start + QPoint(c.dx, 5));
        // The vertical movement of 3 and 5 pixels does not count; the offset equals the horizontal
        // distance from the press.
        EXPECT_EQ(window_->SlideOffset(), c.dx);
        window_->OnLButtonUp(start + QPoint(c.dx, 5));
        EXPECT_FALSE(window_->IsDragging());
        EXPECT_EQ(window_->CurrentTile(), c.tile);
        EXPECT_EQ(window_->SlideOffset(), c.offset);
        EXPECT_TRUE(window_->IsAnimating());
        SlideToRest();
        EXPECT_EQ(window_->SlideOffset(), 0);
    }
}

TEST_F(LauncherWindowTest, DragStopsOnePictureBeyondEitherEnd) {
    struct Case {
        int tile;
        int dx;
        int offset;
    };
    // At tile 0 a pull to the right stops at 680, one picture past the end, and at tile 3 a pull
    // to the left stops at -680. Pulls toward the inner tiles are not held back, as -1000 and 1000
    // show.
    const Case cases[] = {{0, 1000, 680}, {0, -1000, -1000}, {3, -1000, -680}, {3, 1000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tile) + " by " + std::to_string(c.dx));
        window_->OnLButtonDown(TileButtonPoint(c.tile));
        SlideToRest();
        window_->OnLButtonDown(QPoint(300, 100));
        window_->OnMouseMove(QPoint(300 + c.dx, 100));
        EXPECT_EQ(window_->SlideOffset(), c.offset);
        window_->OnLButtonUp(QPoint(300 + c.dx, 100));
        SlideToRest();
    }
}

TEST_F(LauncherWindowTest, PressBesideATileButtonDragsInsteadOfChoosing) {
    // x 173 is 3 pixels into the second 170-pixel column, left of that column's button, so the
    // press starts a drag.
    window_->OnLButtonDown(QPoint(170 + 3, 330));  // x mod 170 = 3
    EXPECT_TRUE(window_->IsDragging());
    EXPECT_EQ(window_->CurrentTile(), 0);
    EXPECT_FALSE(window_->IsAnimating());
    // A short drag slides back to the same tile.
    window_->OnMouseMove(QPoint(170 + 3 - 60, 330));
    window_->OnLButtonUp(QPoint(170 + 3 - 60, 330));
    EXPECT_EQ(window_->CurrentTile(), 0);
    EXPECT_EQ(window_->SlideOffset(), -60);
    EXPECT_EQ(window_->SlideStep(), 20);
    // With offset -60 and step 20 the slide takes three ticks: -40, -20, 0.
    EXPECT_EQ(SlideToRest(), 3);
}

TEST_F(LauncherWindowTest, DragThatInterruptsASlideCarriesOnFromThere) {
    window_->OnLButtonDown(TileButtonPoint(2));
    window_->OnTimer();
    window_->OnTimer();
    // Two ticks of 136 from 1360 leave 1088, where the drag takes over.
    ASSERT_EQ(window_->SlideOffset(), 1360 - 2 * 136);
    window_->OnLButtonDown(QPoint(400, 150));
    EXPECT_TRUE(window_->IsDragging());
    EXPECT_FALSE(window_->IsAnimating());
    EXPECT_FALSE(window_->SlideTimer().isActive());
    // The press stops the slide and its timer, and the drag starts from the offset reached so far.
    EXPECT_EQ(window_->SlideOffset(), 1088);
    window_->OnMouseMove(QPoint(380, 150));
    // Moving 20 pixels to the left lowers the offset by 20, from 1088 to 1068.
    EXPECT_EQ(window_->SlideOffset(), 1068);
    // Released over a quarter away from tile 2: back to tile 1.
    window_->OnLButtonUp(QPoint(380, 150));
    EXPECT_EQ(window_->CurrentTile(), 1);
    // Re-expressed from tile 1, the offset is 680 less: 1068 − 680 = 388.
    EXPECT_EQ(window_->SlideOffset(), 1068 - 680);
}

TEST_F(LauncherWindowTest, IndicatorFollowsTheStrip) {
    struct Case {
        int tile, offset, position;
    };
    // The cases fit tile × 170 − offset / 4, with the quarter truncated toward zero. Tile 3 at
    // offset 204 gives 510 − 51 = 459, offsets of ±3 give 0, and -4 gives 1.
    const Case cases[] = {{0, 0, 0},      {3, 0, 510},    {3, 2040, 0},     {3, 204, 459},
                          {1, -340, 255}, {0, 300, -75},  {0, 3, 0},        {0, -3, 0}, {0, -4, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(CDlgPreview::IndicatorPosition(c.tile, c.offset, 680), c.position)
            << c.tile << " " << c.offset;
}

// What the window paints: the strip's pictures where the slide has brought
// them, and the current tile's button drawn as current.
TEST_F(LauncherWindowTest, PaintsThePicturesWhereTheStripIs) {
    PngImageCache& cache = PngImageCache::Instance();
    // The entries at both ends stand for the positions beyond the strip, tile -1 and tile 4.
    const uint32_t pictures[] = {160, 152, 155, 156, 153, 160};  // tiles -1 .. 4
    auto expectStrip = [&](const QImage& shot) {
        for (int x : {5, 100, 300, 600, 675}) {
            const int y = 150;
            // The picture under x: tile i starts at (i - current) * W + offset.
            for (int i = -1; i <= 4; ++i) {
                // With current tile 2 and offset 1224, tile 0 starts at -1360 + 1224 = -136.
                const int left = (i - window_->CurrentTile()) * 680 + window_->SlideOffset();
                if (x < left || x >= left + 680) continue;
                const QImage* image = cache.GetImage(pictures[i + 1]);
                ASSERT_NE(image, nullptr);
                // The pictures are drawn two rows down, so row y of the screenshot matches row y −
                // 2 of the picture.
                EXPECT_EQ(QColor(shot.pixel(x, y)), QColor(image->pixel(x - left, y - 2)))
                    << "x " << x << " tile " << i << " offset " << window_->SlideOffset();
            }
        }
    };
    auto currentButtonPixel = [&](const QImage& shot, int tile) {
        return QColor(shot.pixel(CDlgPreview::TileButtonRect(tile).topLeft() + QPoint(20, 40)));
    };
    const QImage* buttons = cache.GetImage(163);
    ASSERT_NE(buttons, nullptr);
    // Picture 163 is 471 wide, three 157-wide cells. The point 20 and 40 into its third cell gives
    // the colour of a button drawn as current.
    const QColor current(buttons->pixel(2 * 157 + 20, 40));

    QImage shot = window_->grab().toImage();
    expectStrip(shot);
    EXPECT_EQ(currentButtonPixel(shot, 0), current);
    EXPECT_NE(currentButtonPixel(shot, 2), current);

    window_->OnLButtonDown(TileButtonPoint(2));
    for (int tick = 0; tick < 10; ++tick) {
        window_->OnTimer();
        shot = window_->grab().toImage();
        expectStrip(shot);
    }
    EXPECT_EQ(currentButtonPixel(shot, 2), current);
    EXPECT_NE(currentButtonPixel(shot, 0), current);
    // The indicator stands under tile 2; its line runs on to both sides.
    const QImage* indicator = cache.GetImage(161);
    ASSERT_NE(indicator, nullptr);
    // The indicator picture's pixel (84,6) shows at x 340 + 84, so for tile 2 the indicator starts
    // at x 340 = 2 × 170 and row 299. The checks at x 10 and 670 find its column 0 at both edges.
    EXPECT_EQ(QColor(shot.pixel(340 + 84, 299 + 6)), QColor(indicator->pixel(84, 6)));
    EXPECT_EQ(QColor(shot.pixel(10, 299 + 6)), QColor(indicator->pixel(0, 6)));
    EXPECT_EQ(QColor(shot.pixel(670, 299 + 6)), QColor(indicator->pixel(0, 6)));

    // Dragged right at tile 0, the default picture shows at the left.
    window_->OnLButtonDown(TileButtonPoint(0));
    SlideToRest();
    window_->OnLButtonDown(QPoint(100, 100));
    // A pull of 300 at tile 0 puts tile -1's left edge at -680 + 300 = -380, so its picture covers
    // x below 300.
    window_->OnMouseMove(QPoint(400, 100));
    expectStrip(window_->grab().toImage());
    window_->OnLButtonUp(QPoint(400, 100));
}

TEST_F(LauncherWindowTest, RealMousePressesReachTheWindow) {
    QTest::mousePress(window_.get(), Qt::LeftButton, {}, TileButtonPoint(1));
    QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, TileButtonPoint(1));
    EXPECT_EQ(window_->CurrentTile(), 1);
    EXPECT_TRUE(window_->IsAnimating());
    SlideToRest();
    // A double click acts as a press.
    QTest::mouseDClick(window_.get(), Qt::LeftButton, {}, TileButtonPoint(3));
    EXPECT_EQ(window_->CurrentTile(), 3);
}
