/*
 * Sorts log lines into poll traffic and normal ones by their prefix, with a single flag as the
 * memory from one line to the next.
 */
#include "PollLineRecognizer.h"

#include "Tminijson.h"

using namespace Qt::StringLiterals;

namespace veltra {

namespace {
constexpr qint32 kCmdPollAnswer = 101;
// A poll's answer is a handful of members; a longer frame is something else.
constexpr qsizetype kLongestPollAnswer = 512;
} // namespace

LogLineKind PollLineRecognizer::kindOf(const QString& text) {
    const bool afterPollSent = afterPollSent_;
    // Cleared on each call, so any line in between makes a later ">>" line Normal.
    afterPollSent_ = false;
    if (text.startsWith(u"> alive >"_s)) {
        afterPollSent_ = true;
        return LogLineKind::Poll;
    }
    if (text.startsWith(u">>"_s))
        return afterPollSent ? LogLineKind::Poll : LogLineKind::Normal;
    if (text.startsWith(u"< quit <"_s))
        return LogLineKind::Poll;
    // mid(2) drops the "<<" but keeps the brace for the parser.
    if (text.startsWith(u"<<{"_s) && text.size() <= kLongestPollAnswer &&
        Tminijson(text.mid(2)).getinteger(u"cmd"_s) == kCmdPollAnswer)
        return LogLineKind::Poll;
    return LogLineKind::Normal;
}

} // namespace veltra
