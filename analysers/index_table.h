#pragma once
#include "analysers/carving.h"

// The index-table group: carving families whose times are Unix seconds broken
// down by the 1970 day calendar, without a time zone. Both analysis modes run
// the carve loop, then the sort-merge; loading, the file mask, the texts and the
// same-recording rule are the calendar ones (CalendarTimeText and its sisters in
// the dispatch row). A member supplies its probe and chooses the rest here.
class CIndexTableAnalyser : public CCarvingAnalyser {
public:
    // The shared export writer a member copies its recordings with.
    enum class Writer {
        Jooan,      // the run from its first key frame, and the tail of its last group of pictures
        DahuaDhfs,  // the same, called with the length of Attr003.map
        Generic,    // every clip of the run whole
    };
    struct Form {
        ContinueForm continueForm = ContinueForm::DeepOnly;
        Assembly assembly = Assembly::Standard;
        int64_t minClipSize = 1024;  // clips of this size or less are dropped
        Writer writer = Writer::Jooan;
        Anchor anchor;
    };

    CIndexTableAnalyser(CTaskEngine& engine, const Form& form);
    void ExportClip(platform::TaskFile& out, int64_t attr3Length) override;
    void ReadStream(const ClipFileRecord& file, uint64_t offset, uint8_t* buffer, int32_t length) override;

    // Seconds of a time counted in microseconds since 1970; false when they do not
    // fit 32 bits (cutting them would make a plausible but false time).
    static bool SecondsFromMicroseconds(uint64_t microseconds, uint32_t& seconds);

private:
    Writer writer_;
};
