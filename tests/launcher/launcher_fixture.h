#pragma once
#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "fixtures/qt_events.h"
#include "launcher/dlg_preview.h"

// The launcher window, created and shown; messages, window moves and the end
// of the launcher are recorded instead of happening.
class LauncherWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    LauncherHooks Hooks();

    // Runs slide steps until the strip rests; the number of steps taken.
    int SlideToRest();
    // A press and a release at one point.
    void Click(QPoint point);
    QPoint ZoneCentre(int zone) const { return window_->Zones()[zone].rect.center(); }

    QTemporaryDir programs_;
    std::unique_ptr<CDlgPreview> window_;
    QStringList messages_;  // "caption|text"
    int moves_ = 0;
    int quits_ = 0;
};
