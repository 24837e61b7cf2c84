#include "camera/engine/camera_tables.h"

#include <array>
#include <cstdio>

namespace {

// Stored in tasks by number: the order never changes.
constexpr std::array<const char*, 42> kDeviceTypeTexts = {
    "[ Unknown ] Device Video System",
    "[ Canon ] Digital Cameras System",
    "[ Sony ] Digital Cameras System",
    "[ Panasonic ] Digital Cameras System",
    "[ Nikon ] Digital Cameras System",
    "[ GoPro ] Digital Cameras System",
    "[ JVC ] Digital Cameras System",
    "[ BlackMagic ] Digital Cameras System",
    "[ Songdian ] Digital Cameras System",
    "[ Fujifilm ] Digital Cameras System",
    "[ Insta360 ] Digital Cameras System",
    "[ Komery ] Digital Cameras System",
    "[ Leica ] Digital Cameras System",
    "[ Olympus ] Digital Cameras System",
    "[ Vecnos ] Digital Cameras System",
    "[ Ricoh ] Digital Cameras System",
    "[ Xinbai ] Digital Cameras System",
    "[ Sigma ] Digital Cameras System",
    "[ Hasselblad ] Digital Cameras System",
    "[ Brinno ] Digital Cameras System",
    "[ Xiaohongwu ] Digital Cameras System",
    "[ Caizu ] Digital Cameras System",
    "[ Instax ] Digital Cameras System",
    "[ Chubu ] Digital Cameras System",
    "[ Xixun ] Digital Cameras System",
    "[ Pentax ] Digital Cameras System",
    "[ Casio ] Digital Cameras System",
    "[ Aigo ] Digital Cameras System",
    "[ Dji ] UAV System",
    "[ HaBoSen ] UAV System",
    "[ HaoXiang ] UAV System",
    "[ KeWeiTai ] UAV System",
    "[ YiHang ] UAV System",
    "[ PaiNuoTe ] UAV System",
    "[ ChangYing ] UAV System",
    "[ MeiJiaXin ] UAV System",
    "[ LingDuZhiKong ] UAV System",
    "[ HuaKeEr ] UAV System",
    "[ ZhenDi ] UAV System",
    "[ BuSheZhe ] UAV System",
    "[ CaiHong ] UAV System",
    "[ Jovision ] Video System",
};

constexpr std::array<const char*, 49> kParseMethodTexts = {
    "Automatic Recognition",
    "Extract Sample Videos",
    "Deep Analysis (Recommended)",
    "Canon EOS 5D Mark III",
    "Canon EOS 5D Mark IV",
    "Canon EOS 6D",
    "Canon EOS 6D Mark II",
    "Canon EOS 60D",
    "Canon EOS 70D",
    "Canon EOS 80D",
    "Canon EOS 90D",
    "Canon EOS R",
    "Canon EOS R6",
    "Canon IXUS 115 HS",
    "Canon IXUS 310 HS",
    "Canon PowerShot SX620 HS",
    "SONY-ILCE-7M3",
    "SONY-ILCE-7SM2",
    "SONY-ILCE-7SM3",
    "SONY-ILCE-7C",
    "SONY-ILCE-6400",
    "SONY-ILCE-6600",
    "SONY-FDR-AX1E",
    "SONY-FDR-AX40",
    "SONY-PXW-X280",
    "SONY-PMW-EX280",
    "SONY-PMW-EX330",
    "Panasonic AG-DVX200",
    "Panasonic AG-GH4",
    "Panasonic AU-EVA",
    "DC-GH5S",
    "Panasonic DC-GH5",
    "Panasonic DC-S5",
    "Panasonic DMC-GH4",
    "Panasonic HC-WXF995M",
    "NIKON D3500",
    "NIKON D7500",
    "HERO4 Silver",
    "HERO5 Black",
    "HERO8 Black",
    "HERO9 Black",
    "GY-HM700",
    "BlackMagic(MP4)",
    "DJI P3",
    "DJI P3X",
    "DJI P3XW",
    "DJI P4",
    "DJI Packet",
    "JOVISION(MP4)",
};

template <size_t N>
std::string RowText(const std::array<const char*, N>& table, uint8_t row) {
    if (row >= N) return {};
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%d]  %s", int(row), table[row]);
    return buf;
}

}  // namespace

std::string DeviceTypeName(uint8_t row) { return RowText(kDeviceTypeTexts, row); }

std::string ParseMethodName(uint8_t row) { return RowText(kParseMethodTexts, row); }

std::vector<int> CameraMethodsFor(int system, int* selectedRow) {
    auto range = [](int a, int b) {
        std::vector<int> v;
        for (int i = a; i <= b; ++i) v.push_back(i);
        return v;
    };
    *selectedRow = -1;
    switch (system) {
    case 1: return range(3, 15);
    case 2: return range(16, 26);
    case 3: return range(27, 34);
    case 4: return range(35, 36);
    case 5: return range(37, 40);
    case 6: *selectedRow = 0; return {41};
    case 7: *selectedRow = 0; return {42};
    case 28: return range(43, 47);
    case 41: *selectedRow = 0; return {48};
    default: *selectedRow = 1; return {1, 2};
    }
}
