/*
 * Supplies the fixed default task key, the constructor and helpers of ScanSettings, and the
 * number-to-name lookups for DVR system types and analysis modes that the report uses. When no
 * year end is set, the effective year end is the local year, cached per thread and refreshed at
 * most once a second.
 */
#include "engine/settings.h"

#include <cstdio>
#include <ctime>

const std::array<uint8_t, 16>& DefaultTaskKey() {
    // Built once as a single static array; each ScanSettings copies it into taskKey when it is
    // constructed.
    static const std::array<uint8_t, 16> key = {0x51, 0x69, 0x76, 0x2D, 0x54, 0x61, 0x73, 0x6B,
                                                0x4D, 0x61, 0x70, 0x2D, 0x4B, 0x65, 0x79, 0x31};
    return key;
}

ScanSettings::ScanSettings() : taskRoot(platform::DefaultTaskRoot()) {}

bool ScanSettings::AnyChecksum() const {
    // Returns true as soon as one flag is nonzero; an all-zero array, as ClearChecksumFlags leaves
    // it, gives false.
    for (uint8_t f : checksumFlags)
        if (f) return true;
    return false;
}

int32_t ScanSettings::EffectiveYearEnd() const {
    if (yearEnd != 0) return yearEnd;
    // Scans test times at every frame: the local date is looked up once a second.
    thread_local std::time_t lookedUpAt = -1;
    thread_local int32_t year = 0;
    const std::time_t now = std::time(nullptr);
    if (now != lookedUpAt) {
        std::tm tm {};
        localtime_r(&now, &tm);
        // tm_year counts years since 1900.
        year = tm.tm_year + 1900;
        lookedUpAt = now;
    }
    return year;
}

namespace {

// Indexed by DVR system number, with 98 entries, so valid numbers run 0..97 and entry 0 stands for
// an unknown system; HeaderPlausible accepts only 1..97.
const char* const kDvrSystemNames[98] = {
    "Unknown", "Hikvision(0x01)", "Hikvision(Brainaire)", "Dahua(0x01)", "Dahua(0x02)", "Dahua(CQFS)",
    "WFS(0x01)", "Tianmin", "WFS(0x02)", "FocusVision", "WFSEXT", "Jovision(0x01)", "Jovision(0x02)",
    "Uniview(0x11)", "Uniview(0x1C)", "HANBANGGAOKE(0x01)", "HANBANGGAOKE(0x02)", "HuaYi", "WAPA", "ZhiLing",
    "AEBELL", "LECHANGE", "TP-LINK(old)", "TP-LINK(new)", "JOOAN", "Nvr1", "Tiandy", "Samsung(0x01)",
    "Samsung(0x02)", "Samsung(0x03)", "YingShiTong", "JiuAn", "Jinlifang", "DiShiXinHeng", "NBDNEJ", "Tongwei",
    "NDC(IRAN)", "RSFS(IRAN)", "Driver(UK)", "QVFS(IRAN)", "Tamron", "KTSY(IRAN)", "UISITE", "Driver(0x02)",
    "Driver(0x03)", "SXCCTV", "SmartAliyun", "Wbox(INDIA)", "Kttelecops CCTV", "FIL_ASFM", "Caps CCTV",
    "ZhongShiAnFang", "KEDACOM", "TSINGHUA TONGFANG", "SUPCON", "DiAnShi", "Topsee", "YuShiTong", "WEITDY",
    "ONSEE", "QuanRui", "Ezviz", "ORVIBO", "Xiaomi", "HUAWEI", "D-LINK", "SONY", "Panasonic", "Lenovo", "DTVS",
    "WSDA", "Cloudsee", "FENG", "YESTV", "VSTARCAM", "YiShiAn", "QiDun", "HuaChuangShiDai", "QiFang", "JingKe",
    "ShenZhouWeiShi", "HuaShi", "JunMinShi", "XinAnShi", "FengChi", "NKED", "MeiDiShiXun", "Langms",
    "Hairuishixun", "Yingshi", "Haishitai", "Shiyou", "Hongweishijie", "HuYingWeiShi", "Maishi", "Helixun",
    "Kaianshi", "Hanlinweishi"};

}  // namespace

// Numbers past 97 would index past the table, so they yield an empty string instead.
const char* DvrSystemShortName(unsigned number) { return number <= 97 ? kDvrSystemNames[number] : ""; }

std::string DvrSystemName(unsigned number) {
    if (number > 97) return {};
    char buf[96];
    // snprintf truncates to the buffer rather than running past it.
    std::snprintf(buf, sizeof buf, "[%u]  [ %s ] DVR System", number, kDvrSystemNames[number]);
    return buf;
}

std::string AnalysisModeName(unsigned parseType) {
    // Only parse types 0 and 1 have names; any other value yields an empty string.
    if (parseType == 0) return "Fast analysis (Fast)";
    if (parseType == 1) return "Deep analysis (Slow)";
    return {};
}
