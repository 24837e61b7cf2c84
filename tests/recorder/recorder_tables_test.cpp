/*
 * Pins recsalv's tables row by row: the system and method names, which methods each system offers
 * and which starts selected, which analyser each method runs, and how the recorder profile differs
 * from camsalv's. Each lookup is swept over all 256 byte values, so a row that is added, lost or
 * renamed anywhere fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "camera/engine/camera_tables.h"
#include "recorder/recorder_tables.h"

namespace {

// Every row, written out as the lists show it.
const std::vector<std::string> kSystems = {
    "[0]  [ Unknown ] Device Video System",
    "[1]  [ 360 ] Drive Recorder System",
    "[2]  [ DDPai ] Drive Recorder System",
    "[3]  [ HP ] Drive Recorder System",
    "[4]  [ Hisilicon ] Drive Recorder System",
    "[5]  [ MiJia ] Drive Recorder System",
    "[6]  [ XiaoMi ] Drive Recorder System",
    "[7]  [ CarDv ] Drive Recorder System",
    "[8]  [ dcim-jklj ] Drive Recorder System",
    "[9]  [ RF ] Drive Recorder System",
    "[10]  [ BlackBoxInMercedesBenz ] Drive Recorder System",
    "[11]  [ ZhiMengXingAI ] Drive Recorder System",
    "[12]  [ Papago ] Drive Recorder System",
    "[13]  [ BlackView ] Drive Recorder System",
    "[14]  [ JADO ] Drive Recorder System",
    "[15]  [ Lenovo ] Drive Recorder System",
    "[16]  [ 70mai ] Drive Recorder System",
    "[17]  [ Philips ] Drive Recorder System",
    "[18]  [ Renexing ] Drive Recorder System",
    "[19]  [ DiYiXianChang ] Drive Recorder System",
    "[20]  [ Fitcam ] Drive Recorder System",
    "[21]  [ DingWeiTe ] Drive Recorder System",
    "[22]  [ BeiSiTe ] Drive Recorder System",
    "[23]  [ WeiLuTe ] Drive Recorder System",
    "[24]  [ Newsmy ] Drive Recorder System",
    "[25]  [ XiaXin ] Drive Recorder System",
    "[26]  [ XianKe ] Drive Recorder System",
    "[27]  [ ZhangYi ] Drive Recorder System",
    "[28]  [ BoShi ] Drive Recorder System",
    "[29]  [ RenWoYou ] Drive Recorder System",
    "[30]  [ HaFu ] Drive Recorder System",
    "[31]  [ XGE ] Drive Recorder System",
    "[32]  [ DaYue ] Drive Recorder System",
    "[33]  [ ZhongXing ] Drive Recorder System",
    "[34]  [ GuangMingXing ] Drive Recorder System",
    "[35]  [ KeMin ] Drive Recorder System",
    "[36]  [ KeRuiEr ] Drive Recorder System",
    "[37]  [ RuiKe ] Drive Recorder System",
    "[38]  [ HaoQiHao ] Drive Recorder System",
    "[39]  [ ShenZhouTaiTan ] Drive Recorder System",
    "[40]  [ BaiJia ] Drive Recorder System",
    "[41]  [ JingYi ] Law Recorder System",
    "[42]  [ enumJingHuitype ] Law Recorder System",
    "[43]  [ Philips ] Law Recorder System",
    "[44]  [ HuaDeAn ] Law Recorder System",
    "[45]  [ NOR_88_00 ] Law Recorder System",
    "[46]  [ ZhiFaYiHao ] Law Recorder System",
    "[47]  [ Aigo ] Law Recorder System",
    "[48]  [ ZhiFaXianFeng ] Law Recorder System",
    "[49]  [ JingShe ] Law Recorder System",
    "[50]  [ FaYi ] Law Recorder System",
    "[51]  [ QunHua ] Law Recorder System",
    "[52]  [ SheTu ] Law Recorder System",
    "[53]  [ YingJuRen ] Law Recorder System",
    "[54]  [ ZhiFaZhuanJia ] Law Recorder System",
    "[55]  [ enumBaiBuTongtype ] Law Recorder System",
    "[56]  [ YingShiWei ] Law Recorder System",
    "[57]  [ YinShiDun ] Law Recorder System",
    "[58]  [ JiShiXun ] Law Recorder System",
    "[59]  [ XingGuangJi ] Law Recorder System",
    "[60]  [ KeDai ] Law Recorder System",
    "[61]  [ YiLuTong ] Law Recorder System",
    "[62]  [ ZhiFaYingYan ] Law Recorder System",
};

// Rows 0 to 2 are the generic methods, offered to every system without a model of its own. Rows 3
// to 19 are per-model methods, tied to their systems by the offer table below.
const std::vector<std::string> kMethods = {
    "[0]  Automatic Recognition",
    "[1]  Extract Sample Videos",
    "[2]  Deep Analysis (Recommended)",
    "[3]  360",
    "[4]  DDPai",
    "[5]  HP F650X",
    "[6]  HP DSJ_A5S",
    "[7]  Hisilicon",
    "[8]  MiJia",
    "[9]  XiaoMi",
    "[10]  CarDv",
    "[11]  DCIM-JKLJ",
    "[12]  R-F",
    "[13]  BlackBoxInMercedesBenz",
    "[14]  ZhiMengXing AI",
    "[15]  JingYi",
    "[16]  JingHui",
    "[17]  Philips",
    "[18]  HuaDeAn",
    "[19]  NOR_88_00",
};

TEST(RecorderTables, EverySystemRowAndNothingBeyond) {
    // Every byte value is tried: the 63 rows must match word for word, each value beyond them must
    // give an empty name, and the profile's row count must agree with the table.
    for (unsigned row = 0; row < 256; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(recsalv::DeviceTypeName(uint8_t(row)), row < kSystems.size() ? kSystems[row] : "");
    }
    EXPECT_EQ(RecorderProgram().systemRows, int(kSystems.size()));
}

TEST(RecorderTables, EveryMethodRowAndNothingBeyond) {
    // The same sweep for the 20 method rows.
    for (unsigned row = 0; row < 256; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(recsalv::ParseMethodName(uint8_t(row)), row < kMethods.size() ? kMethods[row] : "");
    }
}

TEST(RecorderTables, MethodsOfferedForEverySystem) {
    struct Offer {
        std::vector<int> methods;
        int selected;
    };
    // Systems with a model of their own offer that model's method alone, preselected at index 0.
    // System 3 is the exception: its two HP methods leave nothing preselected (-1). For example,
    // system 41 offers {15}, the JingYi method.
    const std::map<int, Offer> own = {
        {1, {{3}, 0}},   {2, {{4}, 0}},   {3, {{5, 6}, -1}}, {4, {{7}, 0}},   {5, {{8}, 0}},   {6, {{9}, 0}},
        {7, {{10}, 0}},  {8, {{11}, 0}},  {9, {{12}, 0}},    {10, {{13}, 0}}, {11, {{14}, 0}}, {41, {{15}, 0}},
        {42, {{16}, 0}}, {43, {{17}, 0}}, {44, {{18}, 0}},   {45, {{19}, 0}},
    };
    for (int system = 0; system < 256; ++system) {
        SCOPED_TRACE(system);
        const auto it = own.find(system);
        // Any other system, including 0, 12 to 40 and 46 onward, offers sample videos and deep
        // analysis, with index 1 (deep analysis) preselected.
        const Offer expected = it != own.end() ? it->second : Offer{{1, 2}, 1};
        // Starts at a value no row uses, so a call that leaves it unwritten fails the check.
        int selected = -7;
        EXPECT_EQ(RecorderProgram().methodsFor(system, &selected), expected.methods);
        EXPECT_EQ(selected, expected.selected);
    }
    // The drive-recorder Philips row has no model of its own; the law one has.
    int selected = 0;
    EXPECT_EQ(RecorderProgram().methodsFor(17, &selected), (std::vector<int>{1, 2}));
    EXPECT_EQ(recsalv::ParseMethodName(uint8_t(RecorderProgram().methodsFor(43, &selected)[0])), "[17]  Philips");
}

TEST(RecorderTables, CamcorderServesMethod14AndTheDefaultAnalyserTheRest) {
    // Only method 14 maps to the camcorder analyser. Every other byte, listed row or not, falls to
    // the default analyser.
    for (unsigned m = 0; m < 256; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(RecorderProgram().analyserFor(uint8_t(m)),
                  m == 14 ? CameraAnalyserKind::kCamcorder : CameraAnalyserKind::kDefault);
    }
}

// The two programs differ in exactly these; the analysers are camsalv's own.
TEST(RecorderTables, ProfileBesideCamsalvs) {
    // The shared analyser kinds must use the very same factories, while the recorder leaves
    // BlackMagic with none. Recsalv reads its model table from block 2 instead of 1.
    const CameraProgramProfile& rec = RecorderProgram();
    const CameraProgramProfile& cam = CameraProgram();
    for (auto k : {CameraAnalyserKind::kDefault, CameraAnalyserKind::kCamcorder})
        EXPECT_EQ(rec.factories[size_t(k)], cam.factories[size_t(k)]);
    EXPECT_EQ(rec.factories[size_t(CameraAnalyserKind::kBlackMagic)], nullptr);
    EXPECT_EQ(rec.modelTableBlock, 2);
    EXPECT_EQ(cam.modelTableBlock, 1);
    EXPECT_STREQ(rec.titleWord, "Recorders");
    EXPECT_STREQ(cam.titleWord, "Cameras");
    EXPECT_STRNE(rec.programName, cam.programName);
    // Camsalv's own tables differ: it has 42 system rows, and its system 7 offers only method 42,
    // where recsalv offers method 10.
    EXPECT_EQ(cam.systemRows, 42);
    int selected = 0;
    EXPECT_EQ(cam.methodsFor(7, &selected), std::vector<int>{42});
}

}  // namespace
