#pragma once
#include <cstdint>

// Command ids of the dvrsalv frame; each QAction carries its id and
// CMainFrame::OnCommand routes them.
namespace cmd {
constexpr int ID_FILE_NEW = 57600;
constexpr int ID_APP_ABOUT = 57664;

constexpr int LoadImage = 14000;
constexpr int Refresh = 14001;
constexpr int RecoverDir = 14002;
constexpr int Exit = 14003;
constexpr int NewTask = 14004;
constexpr int LoadTask = 14005;
constexpr int TaskInfo = 14006;
constexpr int Stop = 14007;
constexpr int FindCode = 14008;
constexpr int Report = 14010;
constexpr int Continue = 14011;
constexpr int FileMask = 14012;
constexpr int Setting = 14013;
constexpr int View = 14014;
constexpr int About = 14015;

// Pop-up menu of the file list.
constexpr int RecoverMarked = 14101;
constexpr int MarkAll = 14102;
constexpr int UnmarkAll = 14103;
constexpr int Preview = 14104;

constexpr int ViewDevice = 14201;
constexpr int ViewDirectory = 14202;
constexpr int ViewLog = 14203;

// Buttons of the preview bar.
constexpr int PreviewPause = 16803;
constexpr int PreviewStop = 16804;

constexpr int SaveLog = 13007;
constexpr int ClearLog = 13008;
}  // namespace cmd

// View modes of the main frame: the child window shown.
enum ViewMode : int { kViewNone = -1, kViewDevice = 0, kViewDirectory = 1, kViewLog = 2 };

// Blue log lines (COLORREF 0x00BBGGRR); the other colours are in commands.h.
constexpr uint32_t kColourBlue = 0xFF0000;

// The program's own version number, compared with the online one.
constexpr int kProgramVersion = 328;
