#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "fixtures/qt_events.h"
#include "frame/app.h"

// Runs fn on a thread of its own while this (the UI) thread keeps handling events.
void RunOnWorker(const std::function<void()>& fn);

struct LogLine {
    QString text;
    QColor colour;
};
std::vector<LogLine> LogLines(CMainFrame& frame);

// A started program: splash, three windows, shown; questions answered by the test.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the program; the hooks given here are completed with the test's answers.
    void Start(FrameHooks hooks = {});

    QTemporaryDir lockDir_;
    std::unique_ptr<CVantorForVideoApp> app_;
    CMainFrame* frame_ = nullptr;
    QStringList asked_;       // "caption|text" of every question
    bool answer_ = false;     // the answer to the questions
    QString savePath_;        // the answer to the save dialog
    std::atomic<uint32_t> tick_{1000};
    std::function<void()> onTick_;  // called on the UI thread at every clock reading
    const AnalyserSlotTable* slotTable_ = &DvrAnalyserSlots();
    // Makes the program's frame in place of dvrsalv's when set.
    std::function<std::unique_ptr<CMainFrame>(const CVantorForVideoApp::Options&)> makeFrame_;
};
