/*
 * Tests the two qivListBox lists the frame shows after start-up, one of DVR systems and one of
 * analysis methods. It checks their ids and row texts and how presses, arrow keys and SetCurSel
 * move a single current and selected row. It also checks that only the method list reports double
 * clicks, and the colours of a selected row. SetUp starts the program and takes both lists from
 * the frame.
 */
#include <QSignalSpy>
#include <QTest>

#include "engine/settings.h"
#include "frame/choice_list.h"
#include "frame/system_method_panes.h"
#include "frame_fixture.h"

namespace {

using dvrsalv::qivListBox;

// -1 for no selected row, -2 for more than one, so one expectation catches both.
int SelectedRow(const qivListBox* list) {
    const auto rows = list->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows.first().row() : (rows.isEmpty() ? -1 : -2);
}

class SystemMethodTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        Start();
        systems_ = frame_->SystemList();
        methods_ = frame_->MethodList();
        ASSERT_NE(systems_, nullptr);
        ASSERT_NE(methods_, nullptr);
    }

    qivListBox* systems_ = nullptr;
    qivListBox* methods_ = nullptr;
};

TEST_F(SystemMethodTest, ListsAfterStartUp) {
    EXPECT_EQ(systems_->ControlId(), kSystemListId);
    EXPECT_EQ(methods_->ControlId(), kMethodListId);
    ASSERT_EQ(systems_->count(), 98);
    for (int t = 0; t < 98; ++t) EXPECT_EQ(systems_->RowText(t).toStdString(), DvrSystemName(t)) << t;
    EXPECT_EQ(systems_->RowText(0), "[0]  [ Unknown ] DVR System");
    EXPECT_EQ(systems_->RowText(45), "[45]  [ SXCCTV ] DVR System");
    ASSERT_EQ(methods_->count(), 2);
    EXPECT_EQ(methods_->RowText(0), "[0]  Fast Analysis (Fast)");
    EXPECT_EQ(methods_->RowText(1), "[1]  Deep Analysis (Slow)");
    for (qivListBox* list : {systems_, methods_}) {
        EXPECT_EQ(list->CurrentRow(), 0);
        EXPECT_EQ(SelectedRow(list), 0);
        // Fixed row height; the press positions in the later tests depend on it.
        EXPECT_EQ(list->visualRect(list->model()->index(1, 0)).height(), qivListBox::kRowHeight);
    }
}

TEST_F(SystemMethodTest, MousePressAndArrowsMoveTheCurrentRow) {
    QWidget* vp = methods_->viewport();
    // Taller than two rows plus 10 pixels, so a press 5 pixels above the bottom falls below the
    // last row.
    ASSERT_GT(vp->height(), 2 * qivListBox::kRowHeight + 10);
    // A press below the last row chooses the last row.
    QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(10, vp->height() - 5));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(10, vp->height() - 5));
    EXPECT_EQ(methods_->CurrentRow(), 1);
    EXPECT_EQ(SelectedRow(methods_), 1);
    // Down on the last row and Up on the first leave the choice as it is.
    QTest::keyClick(methods_, Qt::Key_Down);
    EXPECT_EQ(methods_->CurrentRow(), 1);
    EXPECT_EQ(SelectedRow(methods_), 1);
    QTest::keyClick(methods_, Qt::Key_Up);
    EXPECT_EQ(methods_->CurrentRow(), 0);
    QTest::keyClick(methods_, Qt::Key_Up);
    EXPECT_EQ(methods_->CurrentRow(), 0);
    EXPECT_EQ(SelectedRow(methods_), 0);

    // The systems list: a press on a row, then the arrows.
    QWidget* svp = systems_->viewport();
    // y = 2 * kRowHeight + 20 lies in row 2 only while kRowHeight exceeds 20; the double-click
    // test's kRowHeight + 20 for row 1 needs the same.
    QTest::mouseClick(svp, Qt::LeftButton, {}, QPoint(10, 2 * qivListBox::kRowHeight + 20));
    EXPECT_EQ(systems_->CurrentRow(), 2);
    QTest::keyClick(systems_, Qt::Key_Down);
    QTest::keyClick(systems_, Qt::Key_Down);
    EXPECT_EQ(systems_->CurrentRow(), 4);
    EXPECT_EQ(SelectedRow(systems_), 4);
    // Find Code shows a detected system this way.
    systems_->SetCurSel(45);
    EXPECT_EQ(systems_->CurrentRow(), 45);
    EXPECT_EQ(SelectedRow(systems_), 45);
    QTest::keyClick(systems_, Qt::Key_Down);
    EXPECT_EQ(systems_->CurrentRow(), 46);
    systems_->SetCurSel(97);
    QTest::keyClick(systems_, Qt::Key_Down);
    EXPECT_EQ(systems_->CurrentRow(), 97);
}

TEST_F(SystemMethodTest, OnlyTheMethodListReportsDoubleClicks) {
    QSignalSpy methodSpy(methods_, &qivListBox::rowDoubleClicked);
    QSignalSpy systemSpy(systems_, &qivListBox::rowDoubleClicked);
    const QPoint secondRow(10, qivListBox::kRowHeight + 20);
    QTest::mouseDClick(methods_->viewport(), Qt::LeftButton, {}, secondRow);
    QTest::mouseDClick(systems_->viewport(), Qt::LeftButton, {}, secondRow);
    ASSERT_EQ(methodSpy.size(), 1);
    // The signal's argument is the row clicked, 1 here.
    EXPECT_EQ(methodSpy.at(0).at(0).toInt(), 1);
    EXPECT_EQ(systemSpy.size(), 0);
}

TEST_F(SystemMethodTest, SelectedRowIsBlueInsideAWhiteEdge) {
    methods_->SetCurSel(1);
    QCoreApplication::processEvents();
    const QImage img = methods_->viewport()->grab().toImage();
    const int h = qivListBox::kRowHeight;
    // Row 0: white with black text from 4 pixels in and 12 down.
    EXPECT_EQ(img.pixelColor(2, 5), qivListBox::NormalFill());
    bool dark = false;
    for (int y = 12; y < h && !dark; ++y)
        for (int x = 4; x < 80 && !dark; ++x) dark = img.pixelColor(x, y).lightness() < 80;
    EXPECT_TRUE(dark);
    // Row 1: the blue fill, one pixel in from a white edge, with white text.
    EXPECT_EQ(img.pixelColor(0, h), qivListBox::NormalFill());
    EXPECT_EQ(img.pixelColor(2, h + 5), qivListBox::SelectedFill());
    EXPECT_EQ(img.pixelColor(img.width() - 3, 2 * h - 3), qivListBox::SelectedFill());
    EXPECT_EQ(qivListBox::SelectedFill(), QColor(0, 163, 250));
    bool white = false;
    for (int y = h + 12; y < 2 * h - 1 && !white; ++y)
        for (int x = 4; x < 80 && !white; ++x) white = img.pixelColor(x, y).lightness() > 200;
    EXPECT_TRUE(white);
}

}  // namespace
