#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/engine/camera_analyser.h"
#include "camera/engine/camera_tables.h"

namespace {

// Every row, written out as the lists show it.
const std::vector<std::string> kSystems = {
    "[0]  [ Unknown ] Device Video System",
    "[1]  [ Canon ] Digital Cameras System",
    "[2]  [ Sony ] Digital Cameras System",
    "[3]  [ Panasonic ] Digital Cameras System",
    "[4]  [ Nikon ] Digital Cameras System",
    "[5]  [ GoPro ] Digital Cameras System",
    "[6]  [ JVC ] Digital Cameras System",
    "[7]  [ BlackMagic ] Digital Cameras System",
    "[8]  [ Songdian ] Digital Cameras System",
    "[9]  [ Fujifilm ] Digital Cameras System",
    "[10]  [ Insta360 ] Digital Cameras System",
    "[11]  [ Komery ] Digital Cameras System",
    "[12]  [ Leica ] Digital Cameras System",
    "[13]  [ Olympus ] Digital Cameras System",
    "[14]  [ Vecnos ] Digital Cameras System",
    "[15]  [ Ricoh ] Digital Cameras System",
    "[16]  [ Xinbai ] Digital Cameras System",
    "[17]  [ Sigma ] Digital Cameras System",
    "[18]  [ Hasselblad ] Digital Cameras System",
    "[19]  [ Brinno ] Digital Cameras System",
    "[20]  [ Xiaohongwu ] Digital Cameras System",
    "[21]  [ Caizu ] Digital Cameras System",
    "[22]  [ Instax ] Digital Cameras System",
    "[23]  [ Chubu ] Digital Cameras System",
    "[24]  [ Xixun ] Digital Cameras System",
    "[25]  [ Pentax ] Digital Cameras System",
    "[26]  [ Casio ] Digital Cameras System",
    "[27]  [ Aigo ] Digital Cameras System",
    "[28]  [ Dji ] UAV System",
    "[29]  [ HaBoSen ] UAV System",
    "[30]  [ HaoXiang ] UAV System",
    "[31]  [ KeWeiTai ] UAV System",
    "[32]  [ YiHang ] UAV System",
    "[33]  [ PaiNuoTe ] UAV System",
    "[34]  [ ChangYing ] UAV System",
    "[35]  [ MeiJiaXin ] UAV System",
    "[36]  [ LingDuZhiKong ] UAV System",
    "[37]  [ HuaKeEr ] UAV System",
    "[38]  [ ZhenDi ] UAV System",
    "[39]  [ BuSheZhe ] UAV System",
    "[40]  [ CaiHong ] UAV System",
    "[41]  [ Jovision ] Video System",
};

const std::vector<std::string> kMethods = {
    "[0]  Automatic Recognition",
    "[1]  Extract Sample Videos",
    "[2]  Deep Analysis (Recommended)",
    "[3]  Canon EOS 5D Mark III",
    "[4]  Canon EOS 5D Mark IV",
    "[5]  Canon EOS 6D",
    "[6]  Canon EOS 6D Mark II",
    "[7]  Canon EOS 60D",
    "[8]  Canon EOS 70D",
    "[9]  Canon EOS 80D",
    "[10]  Canon EOS 90D",
    "[11]  Canon EOS R",
    "[12]  Canon EOS R6",
    "[13]  Canon IXUS 115 HS",
    "[14]  Canon IXUS 310 HS",
    "[15]  Canon PowerShot SX620 HS",
    "[16]  SONY-ILCE-7M3",
    "[17]  SONY-ILCE-7SM2",
    "[18]  SONY-ILCE-7SM3",
    "[19]  SONY-ILCE-7C",
    "[20]  SONY-ILCE-6400",
    "[21]  SONY-ILCE-6600",
    "[22]  SONY-FDR-AX1E",
    "[23]  SONY-FDR-AX40",
    "[24]  SONY-PXW-X280",
    "[25]  SONY-PMW-EX280",
    "[26]  SONY-PMW-EX330",
    "[27]  Panasonic AG-DVX200",
    "[28]  Panasonic AG-GH4",
    "[29]  Panasonic AU-EVA",
    "[30]  DC-GH5S",
    "[31]  Panasonic DC-GH5",
    "[32]  Panasonic DC-S5",
    "[33]  Panasonic DMC-GH4",
    "[34]  Panasonic HC-WXF995M",
    "[35]  NIKON D3500",
    "[36]  NIKON D7500",
    "[37]  HERO4 Silver",
    "[38]  HERO5 Black",
    "[39]  HERO8 Black",
    "[40]  HERO9 Black",
    "[41]  GY-HM700",
    "[42]  BlackMagic(MP4)",
    "[43]  DJI P3",
    "[44]  DJI P3X",
    "[45]  DJI P3XW",
    "[46]  DJI P4",
    "[47]  DJI Packet",
    "[48]  JOVISION(MP4)",
};

TEST(CameraTables, EverySystemRowAndNothingBeyond) {
    for (unsigned row = 0; row < 256; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(DeviceTypeName(uint8_t(row)), row < kSystems.size() ? kSystems[row] : "");
    }
}

TEST(CameraTables, EveryMethodRowAndNothingBeyond) {
    for (unsigned row = 0; row < 256; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(ParseMethodName(uint8_t(row)), row < kMethods.size() ? kMethods[row] : "");
    }
}

TEST(CameraTables, AnalyserOfEveryMethod) {
    for (unsigned m = 0; m < 256; ++m) {
        SCOPED_TRACE(m);
        CameraAnalyserKind expected = CameraAnalyserKind::kDefault;
        if (m == 42) expected = CameraAnalyserKind::kBlackMagic;
        if (m == 24 || m == 25 || m == 26 || m == 41) expected = CameraAnalyserKind::kCamcorder;
        EXPECT_EQ(CameraAnalyserForMethod(uint8_t(m)), expected);
    }
    EXPECT_EQ(CameraProgram().analyserFor, &CameraAnalyserForMethod);
}

}  // namespace
