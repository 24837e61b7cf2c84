#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "camera/engine/camera_analyser.h"
#include "camera/engine/camera_owned_ranges.h"
#include "camera/engine/camera_records.h"
#include "camera/engine/camera_stream_order.h"
#include "camera/engine/camera_task_types.h"
#include "media/mp4_reader.h"
#include "media/recording_start.h"
#include "media/slice_header.h"
#include "media/picture_judge.h"

class CCameraTaskEngine;

// Byte strings of the model table: the NAL header bytes a sample may begin
// with, and the header sequences a deep scan looks for.
using SampleSignature = std::vector<uint8_t>;
using SignatureList = std::vector<std::vector<uint8_t>>;

// The largest "moov" box read whole from a card.
constexpr uint32_t kMaxMoov = 0x9FFFFFF;

// The box types that may stand between "ftyp" and "mdat".
bool IsHeaderBox(uint32_t bigEndianType);
// The completeness class of a rebuilt file with `linked` of `total` samples chained.
uint8_t FileStateClassOf(uint64_t linked, uint64_t total);
// The class of a file with `certain` of its `total` samples placed with
// certainty: the top class only when all are, else at most "70-90%".
uint8_t GradeOf(uint64_t certain, uint64_t total);
// Whether a clip record is damaged: bytes on the source after missing ones,
// bytes outside a source of `card` bytes, or a data end other than theirs.
bool ClipRefused(const FileRecord& record, uint64_t card);
// Where the export of a rebuilt file takes the bytes between two located
// samples, the first at file offset a and source offset c, the second at f
// and e, that do not lie as far apart on the source as in the file: the
// bytes from a on from c, and when the second one's block begins inside the
// gap after the first one's block ends, the bytes of that block before it
// from there. The file offset where the second piece begins (f when there is none).
uint64_t GapRuleBreak(uint64_t a, uint64_t c, uint64_t f, uint64_t e, uint64_t blockSize, uint64_t start);
// year << 14 | month << 10 | day << 5 of 1904-01-01 plus t seconds.
uint32_t QuickTimeToDateNumber(uint32_t t);

// Reads the model signature table of a data file. The table area at
// tableOffset + 208 holds length-prefixed blocks (u32 length, then the
// enciphered table); block 1 is camsalv's table, block 2 recsalv's. Empty when
// the file or the block cannot be read; every length and offset inside is
// checked against it.
std::vector<uint8_t> ReadModelTable(const std::string& path, uint32_t tableOffset, const uint8_t key[16], int block);
// The table of a task's data file, in the block of its program.
std::vector<uint8_t> ReadTaskModelTable(const CCameraTaskEngine& task);
// The signature strings of the first record for (method, stream code) with
// strings; false when there is none or a record size before it is damaged.
bool FindModelSignatures(const std::vector<uint8_t>& table, uint16_t method, uint16_t streamCode, SignatureList& out);
// The sample signature of a stream code (2 or 3); false for other codes.
bool FindSampleSignature(const std::vector<uint8_t>& table, uint16_t streamCode, SampleSignature& out);

// The analyser of every parse method without one of its own: box-signature
// scan and pairing (method 1), NAL-run scan and rebuild (the others), learning
// a camera's layout from reference files (method 2), listing and export. The
// camcorder analysers run its steps with their own frame test, raw-stream cut
// and packing (the virtual steps) and their own fragment key and file head.
class CCameraAnalyser : public ICameraAnalyser {
public:
    explicit CCameraAnalyser(CCameraTaskEngine& task);
    ~CCameraAnalyser() override;
    // Off: a key picture that copies one judged before is decoded again (the
    // plain way its shortcut is set against).
    void JudgeCopiesOnce(bool on) { judgeCopiesOnce_ = on; }

    int RunParseJob() override;
    int RunContinueJob() override;
    void LoadResults() override;
    bool ExportFile(platform::TaskFile& out) override;

    void Reset();

    // Model table and reference files.
    int LoadModelTable();
    int LoadSampleSignature();
    // -1 when the sample signature cannot be loaded, -2 when no reference file teaches a layout.
    int AnalyseReferenceFiles();
    int ReadReferenceMoov(const std::string& path);
    // The red line for a reference file of the other codec than the task's; false when it is not one.
    bool OtherCodecLine(uint8_t codec);
    // A reference whose header the reader refused, read as the repair reads
    // one (a fragmented file's samples from its fragments); 0 when it gives
    // video samples, else 1 with what is wrong in referenceError_.
    int ReadFragmentedReference(const std::string& path, int64_t moovOffset, uint32_t moovSize);
    int LearnReferenceSamples(const std::string& path);
    std::string FormatNalSignature(platform::TaskFile& file, int64_t offset, uint32_t size, int64_t fileLength);

    // Fast path.
    void FastScan();
    void FastRebuild();
    int PairBoxHits(const CandidateRecord& head);
    // The class of a file of these video samples (file offset -> size) lying
    // whole from base, with the samples of the other tracks its header lists.
    // `counted` gets the source ranges of those other samples it counts as placed.
    uint8_t FastFileClass(uint64_t base, const std::map<uint64_t, uint32_t>& samples, const CandidateRecord& head,
                          uint64_t& certain, uint64_t& total, std::vector<std::pair<uint64_t, uint64_t>>& counted);

    // Deep path.
    struct NalRun {
        uint8_t kind = 0;
        int64_t next = -1;
        int64_t start = 0;
        int64_t length = 0;
    };
    virtual void DeepScan();
    void DeepRebuild();
    // Work of the chain counts of deep rebuilds: fragments looked up.
    uint64_t chainLookups = 0;
    // Work of the walks of fragmented clips: boxes stepped over, unit heads read.
    uint64_t clipWalkBoxes = 0;
    uint64_t clipWalkUnits = 0;
    // Boxes the reads of movie fragments visited, in walks and export lines.
    uint64_t clipFragmentBoxes = 0;
    NalRun FindNalRun(int64_t a, const uint8_t* p, int64_t left);
    // The six bytes at offset that start a unit: during a deep scan from a block
    // of the source read once for the units that follow there, else read alone.
    bool ReadUnitHead(uint64_t offset, uint8_t six[6]) { return ReadUnitBytes(offset, six, 6); }
    // The same for up to 64 bytes.
    bool ReadUnitBytes(uint64_t offset, uint8_t* out, int n);
    bool CheckNalRun(int64_t offset, uint32_t expected, const uint8_t six[6]);
    // Whether a run of the signatures begins at source offset a.
    bool RunStartsAt(int64_t a);
    // Whether one begins within span bytes after from.
    bool RunWithin(uint64_t from, uint64_t span);

    // Loading and export.
    int LoadFileRecords();
    virtual int LoadStreamParameters();
    void ListFastFiles();
    // `self`: the record's offset, against the owners of the card's bytes.
    bool ExportFastFile(platform::TaskFile& out, const FastFileRecord& record, uint64_t self);
    bool ExportRebuiltFile(platform::TaskFile& out, const FileRecord& record);
    // Bytes of the "mdat" box that holds a raw stream's first chunk that its
    // size puts past the end of the source or the scanned range; 0 for none.
    uint64_t MediaDataPastEnd(const FileRecord& record);
    // Where a key picture's units (its leading units, then its slice) begin
    // within `span` bytes from `from`; UINT64_MAX none.
    uint64_t KeyUnitsWithin(uint64_t from, uint64_t span);
    // Bytes of that box after the stream's last chunk when it ends on the
    // source and the stream stops more than a join gap short of its end.
    // The bytes of the stream's media data box missing after its last whole
    // picture, 0 when within the join gap; `least` the part of them sure.
    uint64_t MediaDataCutShort(const FileRecord& record, uint64_t& least);
    // The stream's last picture when another file begins inside it or it
    // begins inside a photo's bytes, or when
    // the stream is cut short and neither its next unit nor its media data
    // box's end follows it (written over after its length fields).
    // `zeros`: a sector of zeros inside it, where it was never written whole.
    struct StreamCut {
        uint64_t offset = UINT64_MAX, size = 0, fileStart = UINT64_MAX, zeros = UINT64_MAX;
        bool overwritten = false;
        bool inPhoto = false;  // it begins inside a photo's bytes, which begin at fileStart
    };
    StreamCut LastPictureCut(const FileRecord& record);
    StreamCut streamCut_;
    // The first sector start in [from, to) where another file begins (an
    // "ftyp" box, a JPEG picture); UINT64_MAX for none.
    uint64_t OtherFileStart(uint64_t from, uint64_t to);
    // Where the bytes of a JPEG picture that begins at `head` end at the
    // latest: after its end marker, or at the first byte its syntax cannot
    // hold (a marker its entropy-coded data cannot carry); at most `to`.
    uint64_t JpegReach(uint64_t head, uint64_t to);
    // Where a photo that begins at a sector before `from` (and within reach)
    // and runs on into [from, to) ends; `from` when none does.
    // `head`, where given, gets where the photo begins.
    uint64_t PhotoRunningInto(uint64_t from, uint64_t to, uint64_t* head = nullptr);
    // Writes `count` zeros at output offset `at`.
    bool WriteZeros(platform::TaskFile& out, uint64_t at, uint64_t count);
    // Whether the picture of `size` bytes at `at` reads as units whose 4-byte
    // length fields end exactly at its end.
    bool PictureReadsWhole(uint64_t at, uint32_t size);
    // The "mdat" box (offset, size) just before a raw stream that holds its first chunk.
    bool MediaDataOf(const FileRecord& record, uint64_t& at, uint64_t& size);
    // The "mdat" box (offset, size) just before source offset `first` that holds it.
    bool MediaDataBoxBefore(uint64_t first, uint64_t& at, uint64_t& size);
    // The line of a rebuilt file whose sound samples (those of its header's
    // other tracks) were not all found on the card: how many are missing.
    void NameLostSound(const FileRecord& record);
    // The source bytes of the files that lie whole on the card (records in
    // the top class), owned by their record offsets; read once a load.
    OwnedRanges ownedBytes_;
    bool ownedRead_ = false;
    void ReadOwnedBytes();
    // The source ranges each top-class record of Attr004.map owns: visit(from, to, record offset).
    void ForEachOwnedRange(const std::function<void(uint64_t, uint64_t, uint64_t)>& visit);
    // Output ranges of the rebuilt file under export whose source bytes were
    // another whole file's: written as zeros. Output offset -> length.
    std::map<uint64_t, uint64_t> othersBytes_;
    // Copies a rebuilt file's source range, the bytes of another whole file as zeros.
    bool CopyOwnBytes(platform::TaskFile& out, uint64_t from, uint64_t length, uint64_t to, uint64_t self);
    // Source ranges a fast file's copy writes as zeros besides those: where its
    // header's pictures do not read as lying whole (the file goes on elsewhere,
    // as two recordings written at once leave it), from the end of the last
    // picture that reads to the next one that does. The pictures are named.
    std::vector<std::pair<uint64_t, uint64_t>> notPlaced_;
    std::vector<std::pair<uint64_t, uint64_t>> NotPlacedRanges(const std::map<uint64_t, uint32_t>& pictures, uint64_t end);
    // The line of a raw stream whose record names pictures left out right
    // before its first key picture (in its head's movie header fields).
    void NameLeadingPicturesLeftOut(const FileRecord& record);
    // The line of a rebuilt file whose sound lay in another file's bytes.
    void NameSoundOfOthers(const FileRecord& record);
    // The line of a rebuilt file whose pictures were not all placed with
    // certainty: which ones, their seconds, and those decoded after them.
    void NameLostPictures(const FileRecord& record);
    // H.264: whether the picture at sourceOffset is a key picture that is no
    // IDR and carries no recovery point (an open group's intra picture with
    // the encoder's SEI dropped): a decoder that lost pictures before it does
    // not start again there.
    bool OpenIntraWithoutRecovery(uint64_t sourceOffset, uint32_t size);
    // The lines of a fast file below the top class, read as lying whole from
    // `base`: its pictures that do not read there, or lie in another file's
    // bytes, and its sound there. Its movie header is read back from the
    // export at `moovAt`.
    void NameFastFileLosses(platform::TaskFile& out, uint64_t moovAt, const FastFileRecord& record, uint64_t base);
    // The record's movie header read from the source and parsed by the
    // reader (reset by the caller); false when it cannot be.
    bool ParseRecordMoov(const FileRecord& record, std::vector<uint8_t>& moov);

    // Packer.
    virtual bool PackOutput(platform::TaskFile& out, const FileRecord& record);
    bool WriteAnnexBStream(platform::TaskFile& out, const FileRecord& record);
    // One track of the codec (2 or 3) with the samples of the record; the
    // parameter sets of the stream parameters go into it when asked for.
    bool WriteMp4(const std::string& path, const FileRecord& record, uint8_t codec, bool withParameterSets);
    // The heads of the stream's pictures given to `order` in decoding order;
    // false when Stop ended the walk.
    bool ReadPresentation(const FileRecord& record, StreamPresentation& order);
    int AddH264ParameterSets(void* h, uint32_t& track);
    int AddH265ParameterSets(void* h, uint32_t track);
    void WriteParameterSets(std::vector<uint8_t>& out) const;
    // What a raw stream of the task's codec is packed with: the parameter sets
    // it carries itself, else those of a movie header that fit its slices, with
    // the picture size of the set its slices name and an exact timing.
    struct StreamPack {
        std::array<ParameterSetList, 3> sets;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t timeScale = 0;  // 0: no timing known
        uint32_t duration = 0;
    };
    // False when neither the stream's own sets nor any header's fit.
    bool ChooseStreamPack(const FileRecord& record, StreamPack& pack);
    // The fixed sample duration of a packed track.
    uint64_t PackSampleDuration() const;

    uint8_t NalType(uint8_t b) const;
    bool IsKeyNal(uint8_t b) const;
    bool IsNalStart(const uint8_t six[6]) const;

    const SampleSignature& sampleSignature() const { return sampleSignature_; }
    const SignatureList& signatureList() const { return signatureList_; }
    void SetSignatureList(SignatureList list);

    int64_t candidateCount = 0;
    int64_t mdatHitCount = 0;
    int64_t ftypHitCount = 0;
    uint32_t packWidth = 0;
    uint32_t packHeight = 0;
    uint32_t packFrameRate = 0;
    uint32_t packTimeScale = 0;
    // The exact duration of a sample in packTimeScale units; 0: the time scale over the frame rate.
    uint32_t packDuration = 0;
    std::array<ParameterSetList, 3> parameterSets;
    // The sets of every movie header of the task's codec on the card, each once, with its timing.
    std::vector<StreamPack> headerPacks;

    // Whether the rebuild joins a stream across another file's bytes where a
    // picture cut by the end of a run proves it goes on (on unless a
    // differential run takes it out).
    static void SetCutPictureJoins(bool on);
protected:
    struct RebuildSample {
        uint64_t sourceOffset;
        uint32_t size;
    };

    int64_t SourceSize() const;
    // End of the task's range, cut at the end of the open source when its size is known.
    uint64_t ScanEnd();
    uint64_t FragmentKey(uint64_t sourceOffset, uint32_t length) const;
    uint64_t SampleKey(uint64_t fileOffset, uint32_t size) const;
    bool ReadAt(uint64_t offset, uint8_t* buffer, int32_t length);
    bool MoovChildrenFit(const uint8_t* moov, uint32_t size) const;
    bool ParseSourceMoov(uint64_t offset, uint32_t size);
    // Reads and parses a "moov" box and writes its candidate: -1 its children
    // do not fit, 0 not parsed, 1 written. With `fragmented` the header of a
    // fragmented file is a candidate too, without samples.
    int ProbeMoov(uint64_t u, uint32_t size, bool fastCounters, bool fragmented = false);
    int RunFastPath();
    // Reads the range from the resume position in steps of ScanStepSize + 512
    // bytes, the bytes after those read zero; examine gets each step's bytes and
    // how many were read, and returns the offset where the next step begins.
    void ScanSteps(const std::function<int64_t(uint64_t pos, const uint8_t* bytes, int32_t read)>& examine);
    // Before a resumed scan: false, after the log line, when the scan had
    // finished; else the write positions follow the task files, Attr004.map emptied.
    bool BeginContinue();
    // Whether the run records of Attr001.map hold what a scan writes: else,
    // after the task-corrupted line, Continue is refused (false, also on Stop).
    bool RunRecordsHold();
    // Lists the FileRecords of a deep task; the stream parameters when a raw stream is among them.
    void LoadDeepResults();
    // The candidates of Attr002.map counted; its write position at its end.
    void CountCandidates();
    // The entry of the current export file when its record lies inside Attr004.map.
    const LoadedFileEntry* ExportEntry();
    // Exports the FileRecord of the current export file.
    bool ExportFileRecord(platform::TaskFile& out);
    // Whether a raw stream's chunks each lie on the card and hold no more than
    // its stream size, itself within the card; else the task-corrupted line.
    bool StreamRecordFitsCard(const FileRecord& r);
    // The first candidate whose movie header gives all four pack values; with
    // matchCodec its codec must be the task's and its parameter sets are kept.
    int LoadPackParameters(bool matchCodec);
    // Every chunk of a raw stream read from the source and given to sink (which may
    // change the bytes in place), with the Export progress every 1 MiB; refused once
    // the chunks hold more bytes than the source.
    bool ForEachStreamSample(const FileRecord& record, const std::function<bool(uint8_t*, uint32_t)>& sink);
    // Starts the Parse step of a scan up to end; the scan's read buffer.
    std::vector<uint8_t> BeginScan(uint64_t end);
    // The resume position and the Parse progress after a scan step.
    void EndScanStep(uint64_t pos);
    // One sample of a raw stream, unreadable bytes as zeros; a damaged size logs and gives false.
    bool ReadSample(const StreamChunkEntry& e, std::vector<uint8_t>& sample);
    // Clears the progress record and starts the Load step; the length of Attr004.map.
    int64_t BeginLoad();
    int RunDeepPath();
    // The "ftyp" test at u, p its bytes in the scan window; chains holds the
    // window and what earlier walks found.
    struct HeaderChains;
    bool ProbeFtyp(uint64_t u, const uint8_t* p, uint64_t& headerLength, HeaderChains& chains);
    void ParseError();
    void LoadBoxHits();
    void FindWholeFiles();
    void RebuildCandidates(std::vector<uint8_t>& bitmap);
    // A file rebuilt in this rebuild, as graded: where its record lies, its
    // head, and the source bytes of the other-track samples it counted as placed.
    struct GradedFile {
        int64_t record = 0;
        FileRecord head;  // without its entries
        std::optional<FastFileRecord> fast;  // the record of the fast method, in place of head
        uint64_t entries = 0, certain = 0, total = 0;
        uint64_t from = 0, to = 0;  // the file's extent on the source
        std::vector<std::pair<uint64_t, uint64_t>> counted;  // source from, to
    };
    std::vector<GradedFile> graded_;
    void KeepGrade(int64_t record, const FileRecord& r, uint64_t certain, uint64_t total,
                   const std::vector<uint64_t>& countedOther);
    void KeepFastGrade(int64_t record, const FastFileRecord& r, uint64_t certain, uint64_t total,
                       std::vector<std::pair<uint64_t, uint64_t>> counted);
    // Sound counted as placed in the bytes of another file that lies whole on
    // the card is that file's: the grades count it as not placed.
    void GradeOthersBytes();
    // The file of the candidate in file_: its samples placed on the runs, its record written.
    void RebuildCandidate(std::vector<uint8_t>& bitmap);
    int ChainFragments(std::vector<uint8_t>& bitmap);
    struct Placement {
        int64_t location = -1;  // source offset, -1: not placed
        uint64_t best = 0;      // the best chain value + 1 over the fragments tried
        bool unambiguous = false;  // the only fragment that fits, or the one that follows on the card
    };
    // follows: where the sample lies when the file runs on unbroken from the
    // previous placed sample, -1 when there is none.
    Placement FindSampleLocation(std::map<uint64_t, RebuildSample>::iterator s, uint64_t previous, int64_t follows);
    // The samples of the candidate's other tracks, placed around the video
    // samples where the card shows where they lie.
    void PlaceOtherSamples(std::map<uint64_t, RebuildSample>& other, std::vector<uint8_t>& bitmap);
    bool InOneBlock(uint64_t offset, uint32_t size) const;
    // Where a file's bytes lie on the source: file offset -> source offset, -1 for none.
    using SourceMap = std::function<int64_t(uint64_t)>;
    // Whether the sample's units, read through `where`, are NAL units of the
    // task's codec whose lengths add up exactly to its size.
    bool UnitsFit(uint64_t fileOffset, uint32_t size, const SourceMap& where);
    // Whether the sample's bytes, read through `where`, are one of the stream:
    // by default its units fit.
    virtual bool SampleFits(uint64_t fileOffset, uint32_t size, const SourceMap& where);
    // Whether the sample's units, read through `where`, hold 00 00 00, 00 00 01
    // or 00 00 02, which no encoder writes inside a unit: zeros or another
    // file's boxes written over the picture while its length fields stayed whole.
    bool WrittenOverInside(uint64_t fileOffset, uint32_t size, const SourceMap& where);
    bool UnitHeaderFits(uint8_t h0, uint8_t h1) const;
    // Where a key picture spans blocks, a block of another file may lie inside
    // its units: it counts as placed with certainty only when it decodes there
    // behind the sets of its movie header. True for any other sample; a picture
    // that does not decode is kept for the file's line.
    // A video track of the file besides the first: its codec and sets, its
    // samples' file offsets (ascending), and its name in the file's line.
    struct GradeTrack {
        uint8_t codec = 0;
        std::array<ParameterSetList, 3> sets;
        std::vector<uint64_t> offsets;
        std::string name;
    };
    // `track`: a sample of another video track, judged behind its own sets.
    bool SpanningKeyDecodes(uint64_t fileOffset, uint32_t size, const SourceMap& where,
                            const GradeTrack* track = nullptr);
    // A key picture spanning blocks read where it lies: the source pieces it
    // was read from and the sets it is judged behind.
    struct KeyPlace {
        using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;
        uint8_t codec = 0;
        std::array<ParameterSetList, 3> sets;
        Pieces pieces;
        bool operator<(const KeyPlace& o) const {
            return std::tie(codec, pieces, sets[0].entries, sets[1].entries, sets[2].entries) <
                   std::tie(o.codec, o.pieces, o.sets[0].entries, o.sets[1].entries, o.sets[2].entries);
        }
    };
    struct KeyTrial {
        KeyPlace place;
        uint64_t at = 0;              // source offset of its first byte
        std::vector<uint8_t> sample;  // empty: too large to judge
    };
    // Whether SpanningKeyDecodes judges the sample: a key picture spanning
    // blocks, its bytes read into `trial`.
    bool KeyTrialOf(uint64_t fileOffset, uint32_t size, const SourceMap& where, const GradeTrack* track,
                    KeyTrial& trial);
    // A sample to grade where it lies.
    struct SampleCheck {
        uint64_t file = 0;
        uint32_t size = 0;
        SourceMap where;
    };
    // Whether each sample fits where it lies (SampleFits); of those that do,
    // the key pictures SpanningKeyDecodes would judge are judged ahead,
    // several at once, each paid for in the order it would have paid.
    std::vector<bool> FitsJudgingKeysAhead(const std::vector<SampleCheck>& checks);
    // The line naming the key pictures of the file just graded that did not decode where they lie.
    void DamagedKeyPicturesLine(uint64_t moovOffset);
    // The other video tracks of the movie header the reader has just parsed
    // (none for a clip of one video track).
    void TakeGradeTracks();
    // The other video track a sample at that file offset belongs to, or none.
    const GradeTrack* GradeTrackOf(uint64_t fileOffset) const;
    // The movie header of the file under grading: its codec and sets, those
    // of its other video tracks and the first one's name where it has them;
    // pictures found damaged (file offset, source offset, the track's name
    // in a clip of several).
    uint8_t gradeCodec_ = 0;
    std::array<ParameterSetList, 3> gradeSets_;
    std::vector<GradeTrack> gradeTracks_;
    std::string gradeName_;
    struct DamagedKey {
        uint64_t file, source;
        std::string track;
    };
    std::vector<DamagedKey> damagedKeys_;
    // Key pictures whose check Stop cut short: not checked, never damaged.
    std::vector<DamagedKey> uncheckedKeys_;
    static std::string NameKeyPictures(const std::vector<DamagedKey>& keys);
    // Verdicts of the key pictures judged for the file under grading, and
    // the clean ones of the files before.
    std::map<KeyPlace, bool> keyVerdicts_;
    // The judged ones among them by a hash of their bytes: a key picture of
    // the same bytes behind the same sets elsewhere (a copy of the file)
    // takes their verdict, its bytes compared, undecoded.
    std::multimap<uint64_t, std::map<KeyPlace, bool>::iterator> keyContents_;
    // Whether such a copy takes the verdict (false: decoded as any other).
    bool judgeCopiesOnce_ = true;
    // Drops the verdict and its entry in keyContents_.
    void ForgetKeyVerdict(std::map<KeyPlace, bool>::iterator verdict);
    // The judged key picture `trial` is a copy of, or keyVerdicts_.end().
    std::map<KeyPlace, bool>::iterator JudgedTwinOf(const KeyTrial& trial, uint64_t hash);
    // What the trial decodes of the analyser's jobs are paid from; it reads Stop.
    JudgeBudget judgeBudget_;
    // Whether key pictures spanning blocks are trial-decoded (NAL unit layouts).
    bool decodeSpanningKeys_ = true;
    // Where the file breaks between the placed samples at (a, c) and (f, e):
    // the file offset from which its bytes lie on the piece of the second one.
    struct Split {
        uint64_t at = 0;      // file offset; the source offset is e - (f - at)
        bool found = false;
        bool certain = false;  // the only break the card bears out
    };
    Split FindSplit(uint64_t a, uint64_t c, uint64_t f, uint64_t e);
    // The samples after s as the chain counts follow them: each one's file
    // offset less s's and its key, as far as the chains reach.
    using ChainContext = std::vector<uint64_t>;
    ChainContext ChainContextOf(std::map<uint64_t, RebuildSample>::iterator s) const;
    // How many samples after one placed at a lie as far apart on the source as
    // in the file, each on a fragment of its key; budget is spent per look-up.
    uint32_t CountChain(const ChainContext& context, uint64_t a, int64_t& budget);
    bool HasFragment(uint64_t key, uint64_t offset);
    // Among the fragments of key, in map order: the first with the longest
    // chain, when any has one.
    struct ChainChoice {
        bool found = false;
        uint64_t offset = 0;
        uint64_t value = 0;  // the chain value: one bit per length reached
    };
    ChainChoice ChainedFragment(uint64_t key, const ChainContext& context);
    // The fragments of key, in map order, with one of nextKey delta bytes after them.
    const std::vector<uint64_t>& FragmentsWithNext(uint64_t key, uint64_t delta, uint64_t nextKey);
    // A placed video sample of a file: where it lies, and whether that place is certain.
    struct VideoAnchor {
        uint64_t file = 0;
        uint64_t source = 0;
        bool certain = false;
    };
    // A sample of the file's other tracks (sound) and where it was placed, -1 for nowhere.
    struct OtherPlace {
        uint64_t file = 0;
        int64_t source = -1;
        uint32_t size = 0;
    };
    // How many of the other samples lie where the file's video shows them with
    // certainty: between two certain video samples that lie unbroken (or the
    // last of them and a movie header right after the data), or beside a
    // certain one, or across a certain break, as a frame that its track's
    // decoder reads whole. anchors ascend by file offset; splits: the file's
    // breaks by the file offset of the video sample before, null for none.
    // counted, when given, gets the file offsets of those it counts.
    uint64_t CertainOtherSamples(const std::vector<OtherPlace>& other, const std::vector<VideoAnchor>& anchors,
                                 uint64_t moovOffset, uint64_t moovSize, const std::map<uint64_t, Split>* splits,
                                 std::vector<uint64_t>* counted = nullptr);
    // The walk of the fragmented clip of the candidate's movie header (one with
    // "mvex", its tables empty or listing the first fragment), from the header
    // (or the "ftyp" box right before it) through the fragments that follow it
    // unbroken on the card, each of its video samples read there as whole units.
    struct FragmentedClip {
        bool fragmented = false;  // the header is fragmented, of the task's codec
        bool covered = false;     // it lies in boxes a walk stepped over: no clip of its own
        uint64_t start = 0, extent = 0;  // the clip's bytes on the source
        uint64_t missing = 0;     // bytes of its last box past the source's end
        uint64_t fit = 0;         // video samples read whole
        uint8_t fileClass = 0;    // 0: nothing borne out, or Stop cut the walk short
        // Fragments inside the clip whose pictures do not read where they
        // place them: file offset of the "moof" (that of the header for the
        // samples it lists itself), its number, its pictures.
        struct Lost {
            uint64_t moof = 0;
            int64_t sequence = -1;
            uint64_t pictures = 0;
        };
        std::vector<Lost> lost;
        uint64_t lostLeftOut = 0;  // lost fragments past those kept in `lost`
        // The pictures of every lost fragment inside the clip: first number, count.
        std::vector<std::pair<uint64_t, uint64_t>> lostPictures;
        // Numbers of its key pictures read whole (walked again for an export only).
        std::vector<uint64_t> keyPictures;
        // Pictures its header and fragments list, and their mean duration in
        // the video track's time scale (0: not known).
        uint64_t pictures = 0;
        uint32_t timeScale = 0, pictureDuration = 0;
    };
    FragmentedClip WalkFragmentedClip();
    // The walk written as a clip record, its blocks marked; false when the
    // header is not fragmented or the walk bore nothing out.
    bool RebuildFragmentedClip(std::vector<uint8_t>& bitmap);
    // The fast rebuild's record of the walk: the clip's bytes as they lie.
    // -1 when the header is not fragmented or the walk bore nothing out.
    int WriteFastFragmentedClip();
    // The line naming the clip's fragments whose pictures do not read where they lie.
    void DamagedFragmentsLine(const FragmentedClip& clip);
    // For the export of the fragmented clip of the header at moovOffset: its
    // walk again, and the pictures of its lost fragments named for its line.
    void NameLostFragmentPictures(uint64_t moovOffset);
    // Set while an export walks a clip again: its rebuild lines are not repeated.
    bool walkAgain_ = false;
    // Where a fragmented file found by its header at moovOffset begins: the
    // "ftyp" box right before the header, inside the scanned range, or the header.
    uint64_t ClipStart(uint64_t moovOffset);
    // The top-level box at `at` of a fragmented file ending at most at `end`:
    // ok when it is one of the boxes such a file holds after its header.
    struct ClipBox {
        bool ok = false;
        uint8_t type[4] = {};
        uint64_t size = 0;
        uint64_t header = 8;
    };
    ClipBox ReadClipBox(uint64_t at, uint64_t end);
    // The line of a clip whose end was not found (its bytes on the source from
    // start end at extent): what the card holds of it after that; "" when its
    // header cannot be read, or its "mfra" or the fragments that reach the
    // duration its header states lie in those bytes.
    std::string ClipEndNotFound(uint64_t moovOffset, uint64_t start, uint64_t extent);
    // Whether every byte a rebuilt file's or clip's record places lies where a
    // record written before places its own (a copy of a header already
    // rebuilt): the later record repeats that file and is not written. Else
    // its bytes are kept for the next ones.
    bool RepeatsWrittenBytes(const FileRecord& record);
    // A rebuilt file's record (of the header in file_, its samples placed in
    // rebuildSamples_) placed elsewhere than on the data that lies with its
    // header (right before it, or right after it): moved there when every
    // placed picture reads there as whole units (a file stored twice, placed
    // on the other copy), its blocks marked. False when it is not moved.
    bool MoveToOwnCopy(FileRecord& record, std::vector<uint8_t>& bitmap);
    // Whether the rebuilt file lies in one piece with its header, every sample
    // reading there as the header gives it and placed with certainty there:
    // its own copy, whole, whatever other copies of its samples fit and
    // wherever the scan placed them. Then the record places every sample
    // there, none in doubt.
    bool WholeWithItsHeader(FileRecord& record);
    // The line of a file graded where it lies with its header while its
    // samples fit another copy too: which copy it is rebuilt from.
    void OwnCopyLine(const FileRecord& record);
    // Drops the breaks of a rebuilt file's record that its export finds from
    // the samples around them.
    void DropBreaksTheGapRuleGives(FileRecord& record) const;
    // A clip record's bytes copied as they lie on the source; the bytes it lacks
    // past the source or the scanned range counted missing.
    bool ExportClip(platform::TaskFile& out, const FileRecord& record);
    void MarkBlocks(std::vector<uint8_t>& bitmap, uint64_t offset, uint64_t size) const;
    bool IsBlockFree(const std::vector<uint8_t>& bitmap, uint64_t offset) const;
    virtual void RebuildFiles(const std::vector<uint8_t>& bitmap);
    // Whether the bytes between two runs are whole boxes of movie fragments
    // ("moof", the other tracks' "mdat") up to the header of the "mdat" that the
    // second run begins: the runs are pictures of one fragmented clip.
    bool FragmentBoxesBetween(uint64_t from, uint64_t to);
    // Whether a box of another clip ("ftyp", "moov", "moof", "mdat" whose
    // header reads) begins in [from, to) of the source; Stop is read before
    // each piece of the read, and kStopped says the rest was not read.
    enum class GapRead { kNoBox, kBox, kStopped };
    GapRead ClipBoxBetween(uint64_t from, uint64_t to, uint64_t* box = nullptr);
    // A picture the end of a run of clusters cuts, its stream going on in a
    // later run past another file's bytes: its first bytes [from, from +
    // first) and the rest [restAt, restAt + rest).
    struct CutPicture {
        uint64_t from = 0, restAt = 0;
        uint32_t first = 0, rest = 0;
    };
    // The picture after a stream's last (which ends at `after`) whose units,
    // cut at a cluster start before the box at `box` and read on from one
    // after it, end exactly where the run at `next` begins, or before it by as
    // many bytes as the stream passed over between two pictures ([fewest,
    // most], fewest 0: none). Sound of such a size may also lie before it.
    // Or the stream's last picture itself, [last, after) (last == after:
    // none), whose length reached over a cluster start into the other file's
    // bytes. Only a reading that is the one fitting is taken.
    std::optional<CutPicture> CutPictureGoesOn(uint64_t last, uint64_t after, uint64_t box, uint64_t next,
                                               uint64_t fewest, uint64_t most);
    // Whether the sound after a stream's last picture (which ends at `after`)
    // is what the box at `box`, at a cluster start, cuts: no picture of the
    // stream begins before the box, the run at `next` begins past the cluster
    // start before it, and the bytes passed over on both sides of the other
    // file's run add up to a sound chunk of the stream's ([fewest, most],
    // sizes that vary little).
    bool CutSoundGoesOn(uint64_t after, uint64_t box, uint64_t next, uint64_t fewest, uint64_t most);
    // What the run at offset says of its picture: the parameter-set units
    // before its first slice (one string to compare, "" none; the reader
    // learns them), and that slice's header, read through the sets the
    // reader holds.
    using RunPicture = RecordingPicture;
    RunPicture ReadRunPicture(uint64_t offset, uint32_t length, SliceHeaderReader& reader, bool& learnt);
    // The parameter-set units that lie back to back right before `end`, none
    // before `from` (a sets string as RunPicture's, "" none): the sets of a
    // picture whose run the signatures began at its slice. A short H.264
    // recovery-point SEI among them is passed over and sets `recovery`; an
    // H.264 encoder's user-data SEI is passed over and gives `info` its id.
    // `unitsFrom` gets where the first unit read begins (`end` when none).
    std::string SetsBefore(uint64_t end, uint64_t from, bool* recovery = nullptr, std::string* info = nullptr,
                           uint64_t* unitsFrom = nullptr);
    // Visits the units of a sets string as SetsBefore and RunPicture give it.
    static void VisitSetUnits(const std::string& sets, const std::function<void(const uint8_t*, size_t)>& visit);
    // What a raw stream has shown of its recording (media/recording_start.h).
    using StreamSyntax = RecordingStart;
    // Whether the encoder's SEI, seen again at the run `r` one or two key
    // pictures after the last that carried it, is not sent as often at the
    // next key pictures of the stream: the records after `at` are looked at.
    bool InfoCadenceBreaks(const StreamSyntax& syntax, int64_t at, uint64_t after, uint64_t joinGap);
    // The line of a place where group lengths or keying alone say another
    // recording may begin: the stream stays one.
    void MayBeginLine(uint64_t streamStart, const StreamSyntax& syntax, const RunPicture& pic, uint64_t offset);
    // One chunk more of the raw stream under construction; full batches of
    // chunks go to its record in the task file.
    void AddStreamChunk(FileRecord& stream, uint64_t offset, uint32_t size, bool joined = false);
    void CloseStream(FileRecord& stream);
    // Where the open stream's record begins once a batch went out, -1 before; entries written.
    int64_t streamHead_ = -1;
    uint64_t streamWritten_ = 0;
    uint64_t streamPictures_ = 0;
    bool CopySource(platform::TaskFile& out, uint64_t sourceOffset, int64_t length, uint64_t outputOffset);
    // While a file below the top class is copied: its own first byte. Another
    // file that begins at a sector after it (see OtherFileHead) was written
    // over it: its source bytes from there [otherFrom_, otherUntil_) up to
    // where resumeAt_ finds the file's own again (none: to its end) are
    // copied as zeros, kept in othersBytes_. UINT64_MAX: copies as they lie.
    uint64_t cutAfter_ = UINT64_MAX;
    uint64_t otherFrom_ = UINT64_MAX, otherUntil_ = 0;
    std::function<uint64_t(uint64_t start)> resumeAt_;
    // The first of the pictures (source offset -> size) after `start` that
    // reads whole; UINT64_MAX none.
    uint64_t ResumeAfter(const std::map<uint64_t, uint32_t>& pictures, uint64_t start);
    // Ends the copies' watch for another file.
    void EndCut();
    bool ReadFailedLine(uint64_t offset);
    // Marks the export as cut short by Stop; false, which ends the file's copies.
    bool StoppedExport();
    // Whether every output offset of a rebuilt file lies inside its extent; the
    // task-corrupted line when not.
    bool RebuiltFileFits(const FileRecord& record);
    // After a deep rebuild that found runs of NAL units but placed no sample of
    // any movie header: the line that tells which tables to use instead.
    void NoSamplePlacedLine();
    // The video codec (2 H.264, 3 H.265) of a candidate's movie header when it
    // is not the task's; 0 when it is, or the header names neither.
    uint8_t OtherCodecOf(const CandidateRecord& c);
    // Counts a candidate that gave no file when it is of the other codec.
    void CountOtherCodec(const CandidateRecord& c);
    // The line that counts the recordings of the other codec, then none counted.
    void OtherCodecLine();
    int64_t otherCodec_[2] = {};  // H.264, H.265
    // The length field of the Attr004.map record at offset; 0 when it cannot be read.
    int64_t RecordLengthAt(int64_t offset);
    // "The task file is corrupted: Attr004.map file record " + what; false.
    bool DamagedFileRecordLine(const std::string& what);
    // "The task file is corrupted: Attr004.map file record holds more bytes than the source"; false.
    bool OversizedFileLine();

    // Keys of the fragment map: the offset inside a block, and with this the length.
    bool keyWithLength_ = true;
    // A rebuilt file gets an "ftyp" box before its "mdat"; without it the "mdat" starts the file.
    bool rebuiltFtyp_ = true;

    CCameraTaskEngine& task_;
    int64_t pos001_ = 256;
    int64_t pos002_ = 0;
    int64_t pos004_ = 0;
    CMp4Reader reader_;
    std::vector<BoxHitRecord> mdatHits_;
    std::vector<BoxHitRecord> ftypHits_;
    SampleSignature sampleSignature_;
    bool sampleAllowed_[256] = {};
    SignatureList signatureList_;
    std::vector<uint8_t> firstPairs_;  // bit per first 2-byte value of any signature
    // The source block ReadUnitHead serves from; empty outside a deep scan.
    std::vector<uint8_t> unitBlock_;
    uint64_t unitBlockPos_ = 0;
    int64_t unitBlockHeld_ = 0;
    // The fragments whose key is that of a sample of some candidate, as (key,
    // source offset), ascending: the look-ups of the chains. Runs no sample can
    // be placed on stay in the task file.
    std::vector<std::pair<uint64_t, uint64_t>> fragmentIndex_;
    // The fragments of a key, in source order.
    std::pair<const std::pair<uint64_t, uint64_t>*, const std::pair<uint64_t, uint64_t>*> FragmentsOf(uint64_t key) const;
    // What the fragments of a key proved for samples followed alike: the
    // choice is the same wherever that context repeats.
    std::map<std::pair<uint64_t, ChainContext>, ChainChoice> chainChoices_;
    std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::vector<uint64_t>> fragmentsWithNext_;
    size_t rememberedOffsets_ = 0;
    CandidateRecord file_;
    std::map<uint64_t, RebuildSample> rebuildSamples_;
    std::vector<std::pair<uint64_t, uint32_t>> otherSamples_;  // of the candidate's other tracks
    // During a deep rebuild: every run found, read from Attr001.map a window at
    // a time (the scan writes them in source order), and every movie header,
    // ascending; what another file leaves on the card. The offset of every
    // stride-th run finds a run's window.
    struct RunIndex {
        int64_t count = 0;
        int64_t stride = 1;
        std::vector<uint64_t> marks;
        int64_t windowFrom = -1;
        std::vector<FragmentRecord> window;
    };
    RunIndex runs_;
    // Run k of Attr001.map; false past the last or when it cannot be read.
    bool RunAt(int64_t k, FragmentRecord& run);
    // The first run that begins at offset or after it (with `after`, after it).
    int64_t FirstRunFrom(uint64_t offset, bool after);
    std::vector<uint64_t> moovStarts_;
    // During a deep rebuild: the candidates that lie whole on the card, where they lie.
    struct WholeFile {
        uint64_t moovOffset, from, to;
    };
    std::vector<WholeFile> wholeFiles_;
    // During a deep rebuild: the source ranges the walks of fragmented clips
    // stepped over, from -> to.
    std::map<uint64_t, uint64_t> clipWalks_;
    // During a deep rebuild: the source bytes the records written so far place
    // their samples on, merged ranges from -> to.
    std::map<uint64_t, uint64_t> writtenBytes_;
    // During a deep rebuild: where the files rebuilt in the top class begin on
    // the card (the unit starts of their first pictures, with the bytes there)
    // and where their data ends.
    struct FileHead {
        uint64_t at = 0, end = 0;
        uint64_t start = 0;  // where the file begins on the card
        std::array<uint8_t, 16> bytes{};
    };
    std::vector<FileHead> fileHeads_;
    void KeepFileHead(const FileRecord& r);
    // Sorts them by their bytes, for CopyOfFileHeadEnd.
    void SortFileHeads();
    // Where a copy of a top-class file's start that begins with the run at
    // `offset` ends, 0 none: the card holds the same bytes there as from one
    // of the file's first units on, over a whole slice at least. `original`
    // gets where the file's bytes lie; `copyFrom`, where given, where the copy
    // begins (the file's boxes before that unit, where they are the same).
    uint64_t CopyOfFileHeadEnd(uint64_t offset, uint64_t& original, uint64_t* copyFrom = nullptr);
    // Rebuilt files lying in one piece: the card bytes from their first placed
    // sample to the end of their last.
    std::vector<std::pair<uint64_t, uint64_t>> fileSpans_;
    void KeepFileSpan(const FileRecord& r);
    // The key runs no file placed a sample on, by their first 16 bytes.
    std::vector<FileHead> streamHeads_;
    void KeepStreamHeads(const std::vector<uint8_t>& bitmap);
    // Where a copy of a raw stream's start that begins with the run at
    // `offset` ends, 0 none: the same bytes, a whole slice at least, begin a
    // key run elsewhere, and this place lies inside a rebuilt file's bytes
    // while that one lies in none (written over that file, as a camera that
    // began its file again). `original` gets where the stream lies.
    uint64_t CopyOfStreamHeadEnd(uint64_t offset, uint64_t& original);
    // The bytes the same from x and y on, up to `most`.
    uint64_t SameLength(uint64_t x, uint64_t y, uint64_t most);
    // Whether the units from `offset` hold a whole slice within `length` bytes.
    bool SliceWithin(uint64_t offset, uint64_t length);
    // Samples placed away from where the file lies with its header (right
    // before its movie header): where the card holds the same bytes at that
    // place too, those bytes are the sample's, and are marked used.
    void MarkSamplesAtTheirOwnPlace(const FileRecord& r, std::vector<uint8_t>& bitmap);
    // Whether the source holds the same n bytes at x and at y.
    bool SameBytes(uint64_t x, uint64_t y, uint64_t n);
    // Breaks of the file under construction, by the file offset of the sample before.
    std::map<uint64_t, Split> splits_;
    std::set<std::string> learnt_;
    // The video samples of the reference file read last, and what is wrong with it when it is not used.
    std::vector<std::pair<int64_t, uint32_t>> referenceSamples_;
    std::string referenceError_;
    uint32_t largestSample_ = 0;
    uint32_t largestLoop_ = 0;
};
