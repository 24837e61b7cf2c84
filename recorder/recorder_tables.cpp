/*
 * Supplies the recorder program's tables to the shared camera program: numbered names for device
 * systems and parse methods, the methods each system offers, and the analyser each method uses.
 * RecorderProgram builds one profile on first use from these functions. It borrows only the
 * default and camcorder analyser factories from the camera program's profile. Rows index the word
 * arrays directly, so entries must keep their order.
 */
#include "recorder/recorder_tables.h"

#include <array>
#include <cstdio>

namespace recsalv {

namespace {

// Stored in tasks by number: the order never changes.
constexpr std::array<const char*, 40> kDriveRecorderWords = {
    "360",      "DDPai",   "HP",          "Hisilicon",     "MiJia",   "XiaoMi",         "CarDv",
    "dcim-jklj", "RF",     "BlackBoxInMercedesBenz", "ZhiMengXingAI", "Papago", "BlackView", "JADO",
    "Lenovo",   "70mai",   "Philips",     "Renexing",      "DiYiXianChang", "Fitcam",   "DingWeiTe",
    "BeiSiTe",  "WeiLuTe", "Newsmy",      "XiaXin",        "XianKe",  "ZhangYi",        "BoShi",
    "RenWoYou", "HaFu",    "XGE",         "DaYue",         "ZhongXing", "GuangMingXing", "KeMin",
    "KeRuiEr",  "RuiKe",   "HaoQiHao",    "ShenZhouTaiTan", "BaiJia",
};

// Law recorder rows follow the 40 drive recorder rows, so row 41 names kLawRecorderWords[0].
constexpr std::array<const char*, 22> kLawRecorderWords = {
    "JingYi",     "enumJingHuitype", "Philips",  "HuaDeAn",       "NOR_88_00",          "ZhiFaYiHao",
    "Aigo",       "ZhiFaXianFeng",   "JingShe",  "FaYi",          "QunHua",             "SheTu",
    "YingJuRen",  "ZhiFaZhuanJia",   "enumBaiBuTongtype", "YingShiWei", "YinShiDun",    "JiShiXun",
    "XingGuangJi", "KeDai",          "YiLuTong", "ZhiFaYingYan",
};

// Indexed by method row; rows 0 to 2 are the general methods and the rest are model-specific.
constexpr std::array<const char*, kMethodRows> kMethodTexts = {
    "Automatic Recognition",
    "Extract Sample Videos",
    "Deep Analysis (Recommended)",
    "360",
    "DDPai",
    "HP F650X",
    "HP DSJ_A5S",
    "Hisilicon",
    "MiJia",
    "XiaoMi",
    "CarDv",
    "DCIM-JKLJ",
    "R-F",
    "BlackBoxInMercedesBenz",
    "ZhiMengXing AI",
    "JingYi",
    "JingHui",
    "Philips",
    "HuaDeAn",
    "NOR_88_00",
};

// Row 7 and "CarDv" give "[7]  CarDv".
std::string Numbered(uint8_t row, const std::string& text) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "[%d]  ", int(row));
    return prefix + text;
}

}  // namespace

std::string DeviceTypeName(uint8_t row) {
    // Rows 1 to 40 name drive recorders; row 7 gives "[7]  [ CarDv ] Drive Recorder System".
    if (row == 0) return Numbered(row, "[ Unknown ] Device Video System");
    if (row <= kDriveRecorderWords.size())
        return Numbered(row, std::string("[ ") + kDriveRecorderWords[row - 1] + " ] Drive Recorder System");
    // Rows from kSystemRows up get an empty name.
    if (row < kSystemRows)
        return Numbered(row, std::string("[ ") + kLawRecorderWords[row - 1 - kDriveRecorderWords.size()] +
                                 " ] Law Recorder System");
    return {};
}

// An out-of-range row gives an empty string.
std::string ParseMethodName(uint8_t row) { return row < kMethodRows ? Numbered(row, kMethodTexts[row]) : ""; }

// Returns the method rows offered for a system and writes the preselection through selectedRow,
// which must not be null.
std::vector<int> MethodsFor(int system, int* selectedRow) {
    // One model row per system of its own; HP has two models and no choice made.
    struct Offer {
        int system;
        int method;
    };
    static constexpr Offer kOwnModel[] = {{1, 3},   {2, 4},   {4, 7},   {5, 8},   {6, 9},   {7, 10},
                                          {8, 11},  {9, 12},  {10, 13}, {11, 14}, {41, 15}, {42, 16},
                                          {43, 17}, {44, 18}, {45, 19}};
    if (system == 3) {
        *selectedRow = -1;
        return {5, 6};
    }
    for (const Offer& o : kOwnModel)
        if (o.system == system) {
            *selectedRow = 0;
            // A system with its own model gets only that method; system 7 gets method 10, "CarDv".
            return {o.method};
        }
    *selectedRow = 1;
    // Other systems get rows 1 and 2 with selectedRow set to 1.
    return {1, 2};
}

CameraAnalyserKind AnalyserForMethod(uint8_t parseMethod) {
    // Only the camcorder method picks the camcorder analyser; every other method gets the default
    // one.
    return parseMethod == kCamcorderMethod ? CameraAnalyserKind::kCamcorder : CameraAnalyserKind::kDefault;
}

}  // namespace recsalv

const CameraProgramProfile& RecorderProgram() {
    // The lambda runs once, on the first call, and later calls return the same profile.
    static const CameraProgramProfile profile = [] {
        CameraProgramProfile p;
        p.analyserFor = recsalv::AnalyserForMethod;
        // The same analyser classes as camsalv; no BlackMagic.
        const CameraProgramProfile& camera = CameraProgram();
        // Only these two factory slots are filled; the others keep their default values.
        for (CameraAnalyserKind k : {CameraAnalyserKind::kDefault, CameraAnalyserKind::kCamcorder})
            p.factories[size_t(k)] = camera.factories[size_t(k)];
        p.deviceTypeName = recsalv::DeviceTypeName;
        p.parseMethodName = recsalv::ParseMethodName;
        p.systemRows = recsalv::kSystemRows;
        p.methodsFor = recsalv::MethodsFor;
        p.modelTableBlock = 2;
        p.titleWord = "Recorders";
        p.programName = "recsalv";
        return p;
    }();
    return profile;
}
