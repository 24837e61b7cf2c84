// A Recover into a folder that cannot take the files says why each file
// failed, in red, logs no "Recover" line for a file not written, and counts
// what was written and what failed on its last line.
#include <filesystem>

#include "fixtures/small_mounts.h"
#include "frame/check_tree.h"
#include "frame/directory_tree_view.h"
#include "sxcctv_frame_fixture.h"

using namespace fixtures;

namespace {

class RecoverFailuresTest : public SxcctvFrameTest {
protected:
    // New Task, then every day of every channel checked.
    void ParseAndCheckAll() {
        frame_->OnCommand(cmd::NewTask);
        ASSERT_TRUE(WaitUntil([&] { return !frame_->IsBusy() && Logged(Line("Parse", "Parse Task Completed")); }));
        ASSERT_EQ(frame_->engine.files.size(), image_.expected.size());
        QTreeWidgetItem* root = DirectoryTreeView(*frame_)->Tree()->topLevelItem(0);
        ASSERT_NE(root, nullptr);
        for (int c = 0; c < root->childCount(); ++c)
            for (int d = 0; d < root->child(c)->childCount(); ++d) CThriTreeCtrl::WriteCheck(root->child(c)->child(d), 1);
    }
    // The log lines that name an output file under the export root.
    std::vector<LogLine> LinesNaming(const std::string& root) {
        std::vector<LogLine> out;
        for (const auto& l : LogLines(*frame_))
            if (l.text.contains(QString::fromStdString(root + "/channel"))) out.push_back(l);
        return out;
    }
    size_t FilesUnder(const std::string& root) {
        size_t n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) n += e.is_regular_file();
        return n;
    }
};

}  // namespace

TEST_F(RecoverFailuresTest, EveryFileFailingIsToldAndCounted) {
    auto readOnly = SmallMount::ReadOnly();
    const FullFolder full(4096);  // smaller than any recording
    struct Case {
        const char* name;
        std::string root;
        std::function<void(const std::function<void()>&)> run;
        std::function<std::string(const std::string&)> why;
    };
    std::vector<Case> cases{{"full", full.Path(), [&](const std::function<void()>& body) { full.Run(body); },
                             [&](const std::string&) {
                                 return full.Reason() + " after " + std::to_string(full.Room()) +
                                        " bytes written; the partial file removed";
                             }}};
    if (readOnly)
        cases.push_back({"read-only", readOnly->Path(), [](const std::function<void()>& body) { body(); },
                         [](const std::string&) { return std::string("Read-only file system; nothing written"); }});
    ParseAndCheckAll();
    const size_t chosen = image_.expected.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exportRoot_ = c.root;
        c.run([&] { Recover(cmd::RecoverDir); });

        const QString last = QStringLiteral("Recover Task Completed: 0 of %1 files written, %1 failed").arg(chosen);
        ASSERT_FALSE(LogLines(*frame_).empty());
        EXPECT_EQ(LogLines(*frame_).back().text, Line("Recover", last));
        EXPECT_EQ(LogLines(*frame_).back().colour, ColourFromRef(kColourRed));
        // One red "Failed" line per recording with the reason, and no "Recover" line.
        const auto named = LinesNaming(c.root);
        ASSERT_EQ(named.size(), chosen);
        for (size_t i = 0; i < chosen; ++i) {
            const std::string path = OutputPath(image_.expected[i]);
            EXPECT_TRUE(Logged(Line("System", QString::fromStdString("Failed -> " + path + ": " + c.why(path))))) << path;
            EXPECT_EQ(named[i].colour, ColourFromRef(kColourRed));
        }
        EXPECT_EQ(FilesUnder(c.root), 0u);
    }
    if (!readOnly) GTEST_SKIP() << "the read-only case needs a read-only mount, refused here";
}

TEST_F(RecoverFailuresTest, AWholeRunKeepsItsPlainLastLine) {
    ParseAndCheckAll();
    Recover(cmd::RecoverDir);
    EXPECT_EQ(LogLines(*frame_).back().text, Line("Recover", "Recover Task Completed"));
    for (const auto& want : image_.expected) EXPECT_TRUE(Logged(Line("Recover", QString::fromStdString(OutputPath(want)))));
}
