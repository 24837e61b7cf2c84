// Rebuild and merge passes: turn the clips of a task into recordings
// (ClipRecord runs in Attr003.map, one ClipFileRecord each in Attr004.map).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/task_engine.h"
#include "engine/task_store.h"

namespace {

using Store = CTaskMapStore;

// One ClipRecord. Every Attr003.map offset and run length advances by this size.
constexpr int64_t kRec = kClipRecordSize;
constexpr int64_t kIndexChunkRecords = 43690;  // about 1 MiB of index records per read

// Non-positive values give 0. Example: RoundDown(1000, 64) is 1000 - 40 = 960.
int64_t RoundDown(int64_t value, int64_t unit) { return value <= 0 ? 0 : value - value % unit; }

// Clamps instead of wrapping. A wrapped negative totalSize would make OpenRecording::IsOpen false
// and lose the recording.
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
    return r;
}

// A key group must be whole ClipRecords behind the header, inside Attr001.map,
// and small enough for one 32-bit read.
bool GroupFits(const ClipIndexRecord& rec, int64_t attr1Length) {
    // The end is tested as length <= attr1Length - offset, which cannot overflow; the offset check
    // before it keeps that difference non-negative.
    return rec.offset >= kTaskHeaderSize && rec.length > 0 && rec.length % kRec == 0 &&
           rec.length <= std::numeric_limits<int32_t>::max() && rec.offset <= attr1Length &&
           rec.length <= attr1Length - rec.offset;
}

// Writes of one pass. The first failure is logged; later writes of the pass
// are skipped so a full disk gives one line, not thousands.
class PassWriter {
public:
    explicit PassWriter(Store& store) : store_(store) {}

    bool ok() const { return ok_; }

    // Enciphers the buffer in place (per unit) and writes it at offset.
    bool Write(Store::FileId id, int64_t offset, uint8_t* buffer, int64_t length, int32_t unit) {
        // After the first failure the pass only returns false and never touches the store again.
        if (!ok_) return false;
        // The largest multiple of unit that fits in int32, so each piece holds whole units. For
        // unit 64 this is 2147483584.
        const int64_t maxPiece = (std::numeric_limits<int32_t>::max() / unit) * unit;
        for (int64_t done = 0; done < length;) {
            const int64_t piece = std::min(maxPiece, length - done);
            // A failed piece stops the rest; pieces already written stay in the file.
            if (!store_.WriteEnciphered(store_.File(id), offset + done, buffer + done, int32_t(piece), unit))
                return Fail(id);
            done += piece;
        }
        return true;
    }

    // The write goes to the offset the store file reports as its position, so SetWriteOffset
    // decides where a pass starts appending.
    bool Append(Store::FileId id, uint8_t* buffer, int64_t length, int32_t unit) {
        return Write(id, store_.File(id).Position(), buffer, length, unit);
    }

    bool AppendFileRecord(const ClipFileRecord& rec) {
        uint8_t buf[kClipFileRecordSize];
        rec.Pack(buf);
        // The unit equals the record size, so each file record is enciphered as one unit.
        return Append(Store::kAttr004, buf, kClipFileRecordSize, kClipFileRecordSize);
    }

    bool Truncate(Store::FileId id, int64_t length) {
        if (!ok_) return false;
        if (!store_.File(id).SetLength(length)) return Fail(id);
        return true;
    }

private:
    // The caller gets WriteFailed's answer, while ok_ stays false for the rest of the pass.
    bool Fail(Store::FileId id) {
        ok_ = false;
        return store_.WriteFailed(id);
    }

    Store& store_;
    bool ok_ = true;
};

// The recording under construction.
struct OpenRecording {
    ClipFileRecord rec;

    // A recording counts as open only while its size is positive. A key clip of size 0 therefore
    // opens nothing, and the next key clip starts afresh.
    bool IsOpen() const { return rec.totalSize > 0; }
    void Clear() { rec = ClipFileRecord{}; }
    // runOffset is the clip's byte offset in Attr003.map, and runLength starts at one record.
    void Open(const ClipRecord& clip, int64_t offset) {
        rec = ClipFileRecord{};
        rec.channel = uint8_t(clip.channel);
        rec.startTime = clip.startTime;
        rec.endTime = clip.endTime;
        rec.totalSize = clip.size;
        rec.runOffset = offset;
        rec.runLength = kRec;
    }
    // Every joined clip, key or not, adds one record to the run. Its size adds with saturation.
    void Join(const ClipRecord& clip) {
        rec.totalSize = SaturatingAdd(rec.totalSize, clip.size);
        rec.runLength += kRec;
    }
    // Keeps the later end, so a clip that ends earlier never shortens the recording.
    void ExtendEnd(uint32_t end) { rec.endTime = std::max(rec.endTime, end); }
    bool SameChannel(const ClipRecord& clip) const { return clip.channel == uint32_t(rec.channel); }
    // The cap is tested before a join, so the last joined clip can carry the size past it.
    bool BelowCap() const { return rec.totalSize < Store::kRecordingSizeCap; }
};

// kIntoFiles needs the same channel, the cap and IsSameRecording. kByChannel needs the same
// channel and the cap. kBySize needs only the cap.
enum class MergeRule { kIntoFiles, kByChannel, kBySize };

// One ClipRecord of Attr003.map through the rule of a merge.
void MergeOne(MergeRule rule, CTaskEngine& engine, PassWriter& out, OpenRecording& file, const ClipRecord& clip,
              int64_t offset) {
    const bool keyClip = clip.startFlag == 1;
    // Until the first key clip, non-key clips are dropped.
    if (!file.IsOpen()) {
        if (keyClip) file.Open(clip, offset);
        return;
    }
    if (keyClip) {
        bool joins = file.BelowCap();
        if (rule != MergeRule::kBySize) joins = joins && file.SameChannel(clip);
        if (rule == MergeRule::kIntoFiles)
            joins = joins && engine.IsSameRecording(file.rec.startTime, clip.endTime) != 0;
        if (joins) {
            file.Join(clip);
            if (rule == MergeRule::kIntoFiles) file.ExtendEnd(clip.endTime);
        } else {
            out.AppendFileRecord(file.rec);
            file.Open(clip, offset);
        }
        return;
    }
    // A non-key clip joins whatever the cap, and under kBySize whatever its channel.
    if (rule == MergeRule::kBySize || file.SameChannel(clip)) {
        file.Join(clip);
        // Under kIntoFiles, size and run length grow either way, but the end time moves only when
        // the test passes.
        if (rule == MergeRule::kIntoFiles && engine.IsSameRecording(file.rec.startTime, clip.endTime) != 0)
            file.ExtendEnd(clip.endTime);
        return;
    }
    // Another channel without a key frame ends the recording; the clip is left out.
    out.AppendFileRecord(file.rec);
    // Non-key clips that follow are dropped until the next key clip opens a recording.
    file.Clear();
}

// Reads Attr003.map chunk by chunk and writes the recordings to Attr004.map from 0.
bool MergeAttr003(Store& store, MergeRule rule) {
    auto& attr3 = store.File(Store::kAttr003);
    auto& attr4 = store.File(Store::kAttr004);
    // Only whole records: a cut-off record at the end is no clip.
    const int64_t usable = RoundDown(attr3.Length(), kRec);
    // An Attr003.map without whole records returns at once, leaving Attr004.map untouched and
    // untruncated.
    if (usable == 0) return true;

    // The chunk is at least one record and at most the usable length. Example: 1000 merge bytes
    // with 64-byte records give 960.
    int64_t chunk = std::max<int64_t>(kRec, RoundDown(store.mergeChunkBytes, kRec));
    chunk = std::min(chunk, usable);
    std::vector<uint8_t> buf(size_t(chunk), 0);
    PassWriter out(store);
    OpenRecording file;
    // Recordings overwrite Attr004.map from its start.
    attr4.Seek(0);
    for (int64_t b = 0; b < usable && out.ok(); b += chunk) {
        const int64_t n = std::min(chunk, usable - b);
        // Zero-filling means bytes a short read leaves untouched unpack as zeros, not as clips
        // from the previous chunk.
        std::fill(buf.begin(), buf.end(), 0);
        store.ReadDecipheredAt(attr3, b, buf.data(), int32_t(n), kClipRecordSize);
        for (int64_t p = 0; p < n && out.ok(); p += kRec)
            MergeOne(rule, store.Engine(), out, file, ClipRecord::Unpack(&buf[size_t(p)]), b + p);
    }
    // The last recording has no later key clip to close it, so it is written here.
    if (file.IsOpen()) out.AppendFileRecord(file.rec);
    // Records of an earlier, longer merge must not survive behind the new ones.
    out.Truncate(Store::kAttr004, attr4.Position());
    return out.ok();
}

// Reads one key group of Attr001.map, deciphered; empty when it does not fit the file.
std::vector<uint8_t> ReadGroup(Store& store, const ClipIndexRecord& rec, int64_t attr1Length) {
    // A group that does not fit comes back empty, and callers skip it.
    if (!GroupFits(rec, attr1Length)) return {};
    std::vector<uint8_t> buf(size_t(rec.length), 0);
    store.ReadDecipheredAt(store.File(Store::kAttr001), rec.offset, buf.data(), int32_t(rec.length),
                           kClipRecordSize);
    return buf;
}

// Appends the time-sorted clips of one key to Attr003.map and empties the sort map.
void WriteOutSorted(Store& store, PassWriter& out) {
    // sortMap is ordered by start time, with equal times in insertion order, so the clips come out
    // in ascending time.
    if (store.sortMap.empty()) return;
    std::vector<uint8_t> buf(store.sortMap.size() * size_t(kRec), 0);
    size_t p = 0;
    for (const auto& [start, clip] : store.sortMap) {
        clip.Pack(&buf[p]);
        p += size_t(kRec);
    }
    out.Append(Store::kAttr003, buf.data(), int64_t(buf.size()), kClipRecordSize);
    store.sortMap.clear();
}

void ClearContainers(Store& store) {
    store.clipMap.clear();
    store.clipIndexMap.clear();
    store.sortMap.clear();
    store.clipList.clear();
}

// Write offsets at the ends of the files, cut back to whole records so that a
// record cut off by an interrupted write is overwritten, not built upon.
int64_t Attr001End(Store& store) {
    return std::max<int64_t>(kTaskHeaderSize, store.File(Store::kAttr001).Length());
}
int64_t WholeRecordsEnd(Store& store, Store::FileId id, int64_t unit) {
    return RoundDown(store.File(id).Length(), unit);
}

void SetWriteOffset(Store& store, Store::FileId id, int64_t offset) {
    store.writeOffsets[id] = offset;
    store.File(id).Seek(offset);
}

}  // namespace

bool CTaskMapStore::LoadClipIndex() {
    auto& attr2 = File(kAttr002);
    // Only whole index records count, so a trailing partial record is ignored.
    const int64_t records = RoundDown(attr2.Length(), kClipIndexRecordSize) / kClipIndexRecordSize;
    if (records == 0) return true;
    const int64_t attr1Length = std::max<int64_t>(0, File(kAttr001).Length());
    // Groups of a sound task never overlap, so together they fit the clips of
    // Attr001.map; this bounds what the sort and copy passes read.
    const int64_t budget = std::max<int64_t>(0, attr1Length - kTaskHeaderSize);
    int64_t accepted = 0;
    int64_t rejected = 0;
    std::vector<uint8_t> buf(size_t(std::min(records, kIndexChunkRecords) * kClipIndexRecordSize));
    for (int64_t first = 0; first < records; first += kIndexChunkRecords) {
        const int64_t n = std::min(kIndexChunkRecords, records - first);
        std::fill(buf.begin(), buf.end(), 0);
        ReadDecipheredAt(attr2, first * kClipIndexRecordSize, buf.data(), int32_t(n * kClipIndexRecordSize),
                         kClipIndexRecordSize);
        for (int64_t i = 0; i < n; ++i) {
            const ClipIndexRecord rec = ClipIndexRecord::Unpack(&buf[size_t(i * kClipIndexRecordSize)]);
            // Accepted lengths must fit the clip area together. Example: with room for 10 records,
            // two fitting groups of 6 records each lose the second.
            if (!GroupFits(rec, attr1Length) || rec.length > budget - accepted) {
                ++rejected;
                continue;
            }
            accepted += rec.length;
            clipIndexMap.emplace(rec.key, rec);  // after equal keys: file order
        }
    }
    // Returns false when any group was rejected, but the accepted ones stay loaded in
    // clipIndexMap.
    if (rejected == 0) return true;
    engine_.LogLine("Skipped " + std::to_string(rejected) + " index records of Attr002.map outside Attr001.map");
    return false;
}

// clipIndexMap iterates by key, so all groups of one key gather in sortMap and are written out
// only when the key changes. Each key's clips are thus sorted together, never mixed with another
// key's.
bool CTaskMapStore::SortClipGroups() {
    if (clipIndexMap.empty()) return true;
    const int64_t attr1Length = std::max<int64_t>(0, File(kAttr001).Length());
    PassWriter out(*this);
    uint64_t currentKey = clipIndexMap.begin()->first;
    for (const auto& [key, rec] : clipIndexMap) {
        if (!out.ok()) break;
        if (key != currentKey) {
            WriteOutSorted(*this, out);
            currentKey = key;
        }
        // A group that does not fit adds nothing.
        const std::vector<uint8_t> group = ReadGroup(*this, rec, attr1Length);
        for (size_t p = 0; p + size_t(kRec) <= group.size(); p += size_t(kRec)) {
            const ClipRecord clip = ClipRecord::Unpack(&group[p]);
            sortMap.emplace(clip.startTime, clip);  // after equal start times
        }
    }
    // The last key has no following key to trigger its write, so it is flushed here.
    WriteOutSorted(*this, out);
    sortMap.clear();
    // The index is consumed; a later pass must load it again.
    clipIndexMap.clear();
    return out.ok();
}

bool CTaskMapStore::MergeClipsIntoFiles() { return MergeAttr003(*this, MergeRule::kIntoFiles); }

// Unlike SortClipGroups, each group's records are copied as stored, in key order and file order
// within a key.
bool CTaskMapStore::CopyClipGroups() {
    if (clipIndexMap.empty()) return true;
    const int64_t attr1Length = std::max<int64_t>(0, File(kAttr001).Length());
    PassWriter out(*this);
    for (const auto& [key, rec] : clipIndexMap) {
        if (!out.ok()) break;
        std::vector<uint8_t> group = ReadGroup(*this, rec, attr1Length);
        if (!group.empty()) out.Append(kAttr003, group.data(), int64_t(group.size()), kClipRecordSize);
    }
    clipIndexMap.clear();
    return out.ok();
}

bool CTaskMapStore::MergeClipsByChannel() { return MergeAttr003(*this, MergeRule::kByChannel); }

bool CTaskMapStore::MergeClipsBySize() { return MergeAttr003(*this, MergeRule::kBySize); }

// Packs clipMap in key order into one buffer while building recordings whose runOffset points into
// the region about to be written at writeOffsets[kAttr003]. The file records are appended before
// the clips themselves are written.
bool CTaskMapStore::WriteAndMergeClipMap() {
    if (clipMap.empty()) return true;
    const int64_t count = int64_t(clipMap.size());
    const int64_t base = writeOffsets[kAttr003];
    std::vector<uint8_t> buf(size_t(count * kRec), 0);
    PassWriter out(*this);
    OpenRecording file;
    int64_t p = 0;
    for (const auto& [key, clip] : clipMap) {
        clip.Pack(&buf[size_t(p)]);
        if (clip.startFlag == 1) {
            if (!file.IsOpen()) {
                file.Open(clip, base + p);
            } else if (file.BelowCap() && engine_.IsSameRecording(file.rec.startTime, clip.startTime) != 0) {
                file.Join(clip);
                file.ExtendEnd(clip.endTime);
            } else {
                out.AppendFileRecord(file.rec);
                file.Open(clip, base + p);
            }
        } else if (file.IsOpen()) {
            file.Join(clip);
        }
        p += kRec;
    }
    if (file.IsOpen()) out.AppendFileRecord(file.rec);
    out.Write(kAttr003, base, buf.data(), count * kRec, kClipRecordSize);
    clipMap.clear();
    // The offset advances by the full count even when a write of the pass failed.
    writeOffsets[kAttr003] += count * kRec;
    return out.ok();
}

bool CTaskMapStore::FlushClipList() {
    if (clipList.empty()) return true;
    std::vector<uint8_t> buf(clipList.size() * size_t(kRec), 0);
    size_t p = 0;
    for (const ClipRecord& clip : clipList) {
        clip.Pack(&buf[p]);
        p += size_t(kRec);
    }
    PassWriter out(*this);
    out.Append(kAttr003, buf.data(), int64_t(buf.size()), kClipRecordSize);
    clipList.clear();
    return out.ok();
}

// Builds at most one recording, from the first key clip to the list's end. Example: a non-key
// clip, then a key clip 100–110, then a non-key clip 110–120 give start 100, end 120, two records,
// and runOffset base plus one record.
bool CTaskMapStore::MergeClipList() {
    const int64_t count = int64_t(clipList.size());
    const int64_t base = writeOffsets[kAttr003];
    std::vector<uint8_t> buf(size_t(count * kRec), 0);
    PassWriter out(*this);
    ClipFileRecord file;
    bool opened = false;
    int64_t p = 0;
    for (const ClipRecord& clip : clipList) {
        clip.Pack(&buf[size_t(p)]);
        if (!opened && clip.startFlag == 1) {
            opened = true;
            file.channel = uint8_t(clip.channel);
            file.startTime = clip.startTime;
            file.runOffset = base + p;
        }
        if (opened) {
            file.totalSize = SaturatingAdd(file.totalSize, clip.size);
            file.runLength += kRec;
            file.endTime = clip.endTime;
        }
        p += kRec;
    }
    if (count > 0) out.Write(kAttr003, base, buf.data(), count * kRec, kClipRecordSize);
    // Without a key clip, runLength stays 0 and no file record is written.
    if (file.runLength > 0) out.AppendFileRecord(file);
    clipList.clear();
    writeOffsets[kAttr003] += count * kRec;
    return out.ok();
}

// Attr001.map and Attr002.map resume at their ends, never below the header for Attr001.map. The
// derived Attr003.map and Attr004.map are emptied and rebuilt from 0.
bool CTaskMapStore::PrepareContinue() {
    ClearContainers(*this);
    SetWriteOffset(*this, kAttr001, Attr001End(*this));
    SetWriteOffset(*this, kAttr002, WholeRecordsEnd(*this, kAttr002, kClipIndexRecordSize));
    PassWriter out(*this);
    out.Truncate(kAttr003, 0);
    out.Truncate(kAttr004, 0);
    SetWriteOffset(*this, kAttr003, 0);
    SetWriteOffset(*this, kAttr004, 0);
    return out.ok();
}

// Truncates nothing, so all four files resume after their last whole record and this always
// succeeds.
bool CTaskMapStore::PrepareContinueAppendAll() {
    ClearContainers(*this);
    SetWriteOffset(*this, kAttr001, Attr001End(*this));
    SetWriteOffset(*this, kAttr002, WholeRecordsEnd(*this, kAttr002, kClipIndexRecordSize));
    SetWriteOffset(*this, kAttr003, WholeRecordsEnd(*this, kAttr003, kClipRecordSize));
    SetWriteOffset(*this, kAttr004, WholeRecordsEnd(*this, kAttr004, kClipFileRecordSize));
    return true;
}

// Keeps the clips already sorted in Attr003.map, and empties Attr004.map so the merge can rewrite
// the recordings.
bool CTaskMapStore::PrepareContinueKeepSorted() {
    ClearContainers(*this);
    SetWriteOffset(*this, kAttr001, Attr001End(*this));
    SetWriteOffset(*this, kAttr002, WholeRecordsEnd(*this, kAttr002, kClipIndexRecordSize));
    SetWriteOffset(*this, kAttr003, WholeRecordsEnd(*this, kAttr003, kClipRecordSize));
    PassWriter out(*this);
    out.Truncate(kAttr004, 0);
    SetWriteOffset(*this, kAttr004, 0);
    return out.ok();
}
