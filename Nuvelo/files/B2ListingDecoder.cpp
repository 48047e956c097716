// Listing pages decoded straight from the answer's text, one SAX pass, without building a JSON tree.
//
// The answer for 1,000 versions is about half a megabyte; building the tree and then copying every text out of
// it cost most of a page's decoding. Here each text is moved from the parser into its B2FileVersion.
//
// The result, and every error, is the same as parsing the text into a tree and calling fromJSON on it:
// - a syntax error wins over any decoding error (the tree is parsed whole before anything is read), so a
//   decoding error is only noted while the pass goes on, and thrown at the end;
// - a member given twice counts by its last value, as in the tree;
// - the errors are checked in fromJSON's order: the page, its "files", the first bad version (its members in
//   fromJSON's order), then the cursors.

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Nuvelo/files/B2FileDecoding.h"
#include "Nuvelo/files/B2FileVersion.h"
#include "Nuvelo/files/B2LargeFile.h"

namespace nuvelo {

namespace {

using json = nlohmann::json;

// The outcome of one member read by its last value: absent (or null), a good value, or a wrong type.
enum class Slot : std::uint8_t { unset, ok, bad };

// Where the parser is.
enum class Frame : std::uint8_t {
    skip,           // a value nothing is read from
    root,           // the page object
    files,          // its "files" array
    file,           // one version
    fileInfo,       // a version's "fileInfo"
    legalHold,      // a version's "legalHold"
    retention,      // a version's "fileRetention"
    retentionValue, // its "value"
    encryption,     // a version's "serverSideEncryption"
};

// The member of the frame the next value belongs to.
enum class Key : std::uint8_t {
    other,
    // page
    files,
    nextFileName,
    nextFileId,
    // version
    fileId,
    fileName,
    action,
    contentLength,
    contentType,
    contentSha1,
    fileInfo,
    uploadTimestamp,
    legalHold,
    fileRetention,
    replicationStatus,
    serverSideEncryption,
    // nested objects
    isClientAuthorizedToRead,
    value,
    mode,
    algorithm,
    retainUntilTimestamp,
};

// Maps a member name of the page object to its Key; any other name gives Key::other, so that
// member's value is skipped.
Key pageKey(std::string_view k)
{
    if (k == "files")
        return Key::files;
    if (k == "nextFileName")
        return Key::nextFileName;
    if (k == "nextFileId")
        return Key::nextFileId;
    return Key::other;
}

// Switches on the length first so each name is compared with at most two literals. For example,
// "fileInfo" (8 bytes) is tested against "fileName" and then "fileInfo"; a 7-byte name matches
// nothing and gives Key::other.
Key fileKey(std::string_view k)
{
    switch (k.size()) {
    case 6:
        if (k == "fileId")
            return Key::fileId;
        if (k == "action")
            return Key::action;
        break;
    case 8:
        if (k == "fileName")
            return Key::fileName;
        if (k == "fileInfo")
            return Key::fileInfo;
        break;
    case 9:
        if (k == "legalHold")
            return Key::legalHold;
        break;
    case 11:
        if (k == "contentType")
            return Key::contentType;
        if (k == "contentSha1")
            return Key::contentSha1;
        break;
    case 13:
        if (k == "contentLength")
            return Key::contentLength;
        if (k == "fileRetention")
            return Key::fileRetention;
        break;
    case 15:
        if (k == "uploadTimestamp")
            return Key::uploadTimestamp;
        break;
    case 17:
        if (k == "replicationStatus")
            return Key::replicationStatus;
        break;
    case 20:
        if (k == "serverSideEncryption")
            return Key::serverSideEncryption;
        break;
    default: break;
    }
    return Key::other;
}

// One table serves the legalHold, fileRetention, its value and serverSideEncryption frames. Each
// frame acts only on the keys it reads, so "algorithm" inside legalHold is ignored like
// Key::other.
Key nestedKey(std::string_view k)
{
    if (k == "isClientAuthorizedToRead")
        return Key::isClientAuthorizedToRead;
    if (k == "value")
        return Key::value;
    if (k == "mode")
        return Key::mode;
    if (k == "algorithm")
        return Key::algorithm;
    if (k == "retainUntilTimestamp")
        return Key::retainUntilTimestamp;
    return Key::other;
}

// One scalar value as the tree would hold it.
struct Scalar {
    // compound stands for a value none of the readers accept; integerOf, stringOf and boolOf all
    // answer bad for it.
    enum class Kind : std::uint8_t { null, boolean, integer, unsignedInteger, floating, string, compound };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double floating = 0;
    // Points at the parser's string only for the duration of one value() call; a reader that keeps
    // it moves it out, leaving the parser's copy empty.
    std::string* text = nullptr; // the parser's own text, to be moved from
};

// optInt's reading of a number (a whole floating number inside the signed 64-bit range counts).
Slot integerOf(const Scalar& s, std::int64_t& out)
{
    switch (s.kind) {
    case Scalar::Kind::null: return Slot::unset;
    case Scalar::Kind::integer: out = s.integer; return Slot::ok;
    case Scalar::Kind::unsignedInteger: out = static_cast<std::int64_t>(s.unsignedInteger); return Slot::ok;
    // The lower bound -2^63 is exact and allowed, while 2^63 is excluded because it does not fit.
    // For example, 3.0 gives 3, 3.5 is bad and 1e19 is bad.
    case Scalar::Kind::floating:
        if (s.floating >= -9223372036854775808.0 && s.floating < 9223372036854775808.0 &&
            s.floating == std::trunc(s.floating)) {
            out = static_cast<std::int64_t>(s.floating);
            return Slot::ok;
        }
        return Slot::bad;
    default: return Slot::bad;
    }
}

// optString's reading.
Slot stringOf(const Scalar& s, std::optional<std::string>& out)
{
    // A null clears `out`, so a member given as a string and then as null ends up empty, keeping
    // the last value.
    if (s.kind == Scalar::Kind::null) {
        out.reset();
        return Slot::unset;
    }
    if (s.kind != Scalar::Kind::string)
        return Slot::bad;
    out = std::move(*s.text);
    return Slot::ok;
}

// Unlike the optional form, a null leaves `out` as it was; the unset slot alone tells error() the
// member is missing.
Slot stringOf(const Scalar& s, std::string& out)
{
    if (s.kind == Scalar::Kind::null)
        return Slot::unset;
    if (s.kind != Scalar::Kind::string)
        return Slot::bad;
    out = std::move(*s.text);
    return Slot::ok;
}

// optBool's reading: unset, or ok with `out`.
Slot boolOf(const Scalar& s, bool& out)
{
    // On a wrong type `out` keeps its previous value, and callers rely on the bad slot instead.
    if (s.kind == Scalar::Kind::null)
        return Slot::unset;
    if (s.kind != Scalar::Kind::boolean)
        return Slot::bad;
    out = s.boolean;
    return Slot::ok;
}

// A lenient member that holds an object: absent (or null), not an object, or an object.
enum class Shape : std::uint8_t { absent, other, object };

// Everything noted about the version being read. It is reset when the version's object opens and
// its version is moved out when the object closes, so nothing carries over between versions.
struct FileState {
    B2FileVersion version;
    Slot fileId = Slot::unset, fileName = Slot::unset, action = Slot::unset, contentLength = Slot::unset,
         contentType = Slot::unset, contentSha1 = Slot::unset, uploadTimestamp = Slot::unset;
    // fileInfo: unset, ok (an object), bad (not an object); badInfoKeys: members whose last value is no text.
    Slot fileInfo = Slot::unset;
    // A key leaves this set again when a later value for the same key is a string, matching the
    // rule that the last value counts.
    std::set<std::string> badInfoKeys;

    Shape legalHold = Shape::absent;
    Slot holdAuthorized = Slot::unset;
    // Starts true so that a missing isClientAuthorizedToRead never reads as "not authorized"; the
    // same holds for retentionAuthorizedValue.
    bool holdAuthorizedValue = true;
    Slot holdValue = Slot::unset;
    std::optional<std::string> holdText;

    Shape retention = Shape::absent;
    Slot retentionAuthorized = Slot::unset;
    bool retentionAuthorizedValue = true;
    Shape retentionValue = Shape::absent;
    Slot retentionMode = Slot::unset, retentionUntil = Slot::unset;
    std::optional<std::string> retentionModeText;
    std::int64_t retentionUntilValue = 0;

    Shape encryption = Shape::absent;
    Slot encryptionMode = Slot::unset, encryptionAlgorithm = Slot::unset;
    B2ServerSideEncryption encryptionValue;

    void reset()
    {
        // Keeps the allocations of nothing: every version is moved out whole.
        *this = FileState{};
    }

    // The first error fromJSON would raise for this version, else nothing.
    std::optional<std::string> error() const
    {
        // Only fileName and action may be missing. A missing fileId, contentLength, contentType,
        // contentSha1, fileInfo or uploadTimestamp is no error, but each is an error when it has
        // the wrong type. The checks below run in that member order, so the first failing member
        // names the message.
        auto notText = [](const char* key) { return std::string("member \"") + key + "\" is not a string"; };
        auto notInteger = [](const char* key) { return std::string("member \"") + key + "\" is not an integer"; };
        auto missing = [](const char* key) { return std::string("missing member \"") + key + "\""; };
        if (fileId == Slot::bad)
            return notText("fileId");
        if (fileName == Slot::unset)
            return missing("fileName");
        if (fileName == Slot::bad)
            return notText("fileName");
        if (action == Slot::unset)
            return missing("action");
        if (action == Slot::bad)
            return notText("action");
        if (contentLength == Slot::bad)
            return notInteger("contentLength");
        if (contentType == Slot::bad)
            return notText("contentType");
        if (contentSha1 == Slot::bad)
            return notText("contentSha1");
        if (fileInfo == Slot::bad)
            return std::string("member \"fileInfo\" is not an object");
        // A fileInfo that is an object fails if any of its values is not a string, even when that
        // key also appears with string values earlier.
        if (fileInfo == Slot::ok && !badInfoKeys.empty())
            return std::string("member \"fileInfo\" holds a value that is not a string");
        if (uploadTimestamp == Slot::bad)
            return notInteger("uploadTimestamp");
        return std::nullopt;
    }

    // The lenient members, as fromJSON reads them (any fault in one gives its default).
    void finishLenient()
    {
        // The legal hold stays unset unless the object is well formed. An explicit false for
        // isClientAuthorizedToRead gives unknown; otherwise only a value of exactly "on" or "off"
        // is kept.
        version.legalHold = B2LegalHold::unset;
        if (legalHold == Shape::object && holdAuthorized != Slot::bad) {
            if (holdAuthorized == Slot::ok && !holdAuthorizedValue)
                version.legalHold = B2LegalHold::unknown;
            else if (holdValue == Slot::ok && holdText == "on")
                version.legalHold = B2LegalHold::on;
            else if (holdValue == Slot::ok && holdText == "off")
                version.legalHold = B2LegalHold::off;
        }
        version.fileRetention.reset();
        // For retention, unauthorized and a missing or null value both give notAuthorized. A value
        // that is not an object, or has a bad mode or timestamp, leaves no retention. An object
        // gives known with whatever mode and timestamp read cleanly; a mode other than the two
        // names keeps B2FileRetention's default.
        if (retention == Shape::object && retentionAuthorized != Slot::bad) {
            if (retentionAuthorized == Slot::ok && !retentionAuthorizedValue)
                version.fileRetention = B2Readable<B2FileRetention>::notAuthorized();
            else if (retentionValue == Shape::absent)
                version.fileRetention = B2Readable<B2FileRetention>::notAuthorized();
            else if (retentionValue == Shape::object && retentionMode != Slot::bad && retentionUntil != Slot::bad) {
                B2FileRetention r;
                if (retentionMode == Slot::ok && retentionModeText == "governance")
                    r.mode = B2DefaultRetention::Mode::governance;
                else if (retentionMode == Slot::ok && retentionModeText == "compliance")
                    r.mode = B2DefaultRetention::Mode::compliance;
                if (retentionUntil == Slot::ok)
                    r.retainUntilTimestamp = retentionUntilValue;
                version.fileRetention = B2Readable<B2FileRetention>::known(r);
            }
        }
        version.serverSideEncryption.reset();
        // encryptionValue is moved whole, so its mode and algorithm come out exactly as the last
        // values read, empty if absent or null.
        if (encryption == Shape::object && encryptionMode != Slot::bad && encryptionAlgorithm != Slot::bad)
            version.serverSideEncryption = std::move(encryptionValue);
    }
};

// The handler nlohmann's SAX parser calls. m_frames mirrors the nesting of open objects and
// arrays, m_key is the last key seen in the innermost object that reads keys, and every scalar
// goes through value() to the reader of the frame on top.
class PageReader {
public:
    // m_pageWhat only names the page in the "is not a JSON object" error. When readsNextName is
    // false, nextFileName is neither stored nor checked, whatever its type.
    PageReader(const char* pageWhat, bool readsNextName) : m_pageWhat(pageWhat), m_readsNextName(readsNextName) {}

    // ---- SAX events
    bool null() { return value(Scalar{}); }
    bool boolean(bool b)
    {
        Scalar s;
        s.kind = Scalar::Kind::boolean;
        s.boolean = b;
        return value(s);
    }
    bool number_integer(std::int64_t i)
    {
        Scalar s;
        s.kind = Scalar::Kind::integer;
        s.integer = i;
        return value(s);
    }
    bool number_unsigned(std::uint64_t u)
    {
        Scalar s;
        s.kind = Scalar::Kind::unsignedInteger;
        s.unsignedInteger = u;
        return value(s);
    }
    // The number's source text is not needed, since integerOf accepts any whole double in range.
    bool number_float(double d, const std::string&)
    {
        Scalar s;
        s.kind = Scalar::Kind::floating;
        s.floating = d;
        return value(s);
    }
    // The text arrives by non-const reference, which lets value() move it into the version instead
    // of copying it.
    bool string(std::string& text)
    {
        Scalar s;
        s.kind = Scalar::Kind::string;
        s.text = &text;
        return value(s);
    }
    bool binary(json::binary_t&) { return value(Scalar{Scalar::Kind::compound}); }

    bool start_object(std::size_t) { return startCompound(true); }
    bool start_array(std::size_t) { return startCompound(false); }
    bool end_object() { return endCompound(); }
    bool end_array() { return endCompound(); }

    // Keys only arrive inside an object, so m_frames is never empty here. In a fileInfo object the
    // raw key itself is kept, because it becomes the map key. Keys inside skipped values are
    // ignored.
    bool key(std::string& k)
    {
        switch (m_frames.back()) {
        case Frame::root: m_key = pageKey(k); break;
        case Frame::file: m_key = fileKey(k); break;
        case Frame::fileInfo: m_infoKey = std::move(k); break;
        case Frame::legalHold:
        case Frame::retention:
        case Frame::retentionValue:
        case Frame::encryption: m_key = nestedKey(k); break;
        default: break;
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        // Throwing the parser's own exception ends the pass, so finish() never runs and any
        // decoding error already noted is dropped in favour of the syntax error.
        throw error;
    }

    // ---- after the pass: the page, or the first error fromJSON would raise
    void finish()
    {
        // The checks go in the order fromJSON raises them: the root, then "files", then the first
        // bad version, then the two cursors.
        if (m_rootError)
            throw B2DecodingError(std::string(m_pageWhat) + " is not a JSON object");
        if (m_filesShape == Shape::absent)
            throw B2DecodingError("missing member \"files\"");
        if (m_filesShape == Shape::other)
            throw B2DecodingError("member \"files\" is not an array");
        if (m_fileError)
            throw B2DecodingError(*m_fileError);
        if (m_nextName == Slot::bad)
            throw B2DecodingError("member \"nextFileName\" is not a string");
        if (m_nextID == Slot::bad)
            throw B2DecodingError("member \"nextFileId\" is not a string");
    }

    std::vector<B2FileVersion> files;
    std::optional<std::string> nextFileName;
    std::optional<std::string> nextFileID;

    // Shown each version as soon as it is read.
    void setLook(const std::function<void(const B2FileVersion&)>* look) { m_look = look && *look ? look : nullptr; }

private:
    // The stack is empty only outside every compound value, that is, when the whole answer is a
    // single scalar.
    Frame top() const { return m_frames.empty() ? Frame::skip : m_frames.back(); }

    // The frame a compound value opens, after noting what it means for the member it is the value of.
    Frame enter(bool isObject)
    {
        // The first compound opened is the answer itself: an object becomes the root frame, and an
        // array marks a root error and is skipped.
        if (m_frames.empty()) {
            if (isObject)
                return Frame::root;
            m_rootError = true;
            return Frame::skip;
        }
        switch (m_frames.back()) {
        case Frame::root:
            // Here an array is recorded as Shape::object, the shape finish() accepts, and an
            // object as other, which finish() reports as "not an array".
            if (m_key == Key::files) {
                restartFiles(isObject ? Shape::other : Shape::object);
                return isObject ? Frame::skip : Frame::files;
            }
            if (m_key == Key::nextFileName && m_readsNextName)
                m_nextName = Slot::bad;
            if (m_key == Key::nextFileId)
                m_nextID = Slot::bad;
            return Frame::skip;
        case Frame::files:
            // Once one version has failed, later elements are skipped unread, so the first bad
            // version's message is the one kept.
            if (m_fileError)
                return Frame::skip;
            if (!isObject) {
                m_fileError = "file version is not a JSON object";
                return Frame::skip;
            }
            m_file.reset();
            return Frame::file;
        case Frame::file: return enterFileMember(isObject);
        // A compound value inside fileInfo marks that key bad and drops any string given for it
        // earlier.
        case Frame::fileInfo: m_file.badInfoKeys.insert(m_infoKey); m_file.version.fileInfo.erase(m_infoKey); return Frame::skip;
        case Frame::legalHold:
            if (m_key == Key::isClientAuthorizedToRead)
                m_file.holdAuthorized = Slot::bad;
            else if (m_key == Key::value)
                m_file.holdValue = Slot::bad;
            return Frame::skip;
        case Frame::retention:
            if (m_key == Key::isClientAuthorizedToRead)
                m_file.retentionAuthorized = Slot::bad;
            else if (m_key == Key::value) {
                // Only the last "value" counts, so a new one clears the mode and timestamp read
                // from an earlier one.
                m_file.retentionValue = isObject ? Shape::object : Shape::other;
                m_file.retentionMode = m_file.retentionUntil = Slot::unset;
                m_file.retentionModeText.reset();
                return isObject ? Frame::retentionValue : Frame::skip;
            }
            return Frame::skip;
        case Frame::retentionValue:
            if (m_key == Key::mode)
                m_file.retentionMode = Slot::bad;
            else if (m_key == Key::retainUntilTimestamp)
                m_file.retentionUntil = Slot::bad;
            return Frame::skip;
        case Frame::encryption:
            if (m_key == Key::mode)
                m_file.encryptionMode = Slot::bad;
            else if (m_key == Key::algorithm)
                m_file.encryptionAlgorithm = Slot::bad;
            return Frame::skip;
        case Frame::skip: return Frame::skip;
        }
        return Frame::skip;
    }

    // For members that must be scalars, a compound value marks them bad. For the object members,
    // it resets what an earlier occurrence left and opens that member's frame when the value is an
    // object.
    Frame enterFileMember(bool isObject)
    {
        FileState& f = m_file;
        switch (m_key) {
        case Key::fileId: f.fileId = Slot::bad; break;
        case Key::fileName: f.fileName = Slot::bad; break;
        case Key::action: f.action = Slot::bad; break;
        case Key::contentLength: f.contentLength = Slot::bad; break;
        case Key::contentType: f.contentType = Slot::bad; break;
        case Key::contentSha1: f.contentSha1 = Slot::bad; break;
        case Key::uploadTimestamp: f.uploadTimestamp = Slot::bad; break;
        case Key::fileInfo:
            f.version.fileInfo.clear();
            f.badInfoKeys.clear();
            f.fileInfo = isObject ? Slot::ok : Slot::bad;
            return isObject ? Frame::fileInfo : Frame::skip;
        case Key::legalHold:
            f.legalHold = isObject ? Shape::object : Shape::other;
            f.holdAuthorized = f.holdValue = Slot::unset;
            f.holdText.reset();
            return isObject ? Frame::legalHold : Frame::skip;
        case Key::fileRetention:
            f.retention = isObject ? Shape::object : Shape::other;
            f.retentionAuthorized = f.retentionMode = f.retentionUntil = Slot::unset;
            f.retentionValue = Shape::absent;
            f.retentionModeText.reset();
            return isObject ? Frame::retention : Frame::skip;
        case Key::serverSideEncryption:
            f.encryption = isObject ? Shape::object : Shape::other;
            f.encryptionMode = f.encryptionAlgorithm = Slot::unset;
            f.encryptionValue = {};
            return isObject ? Frame::encryption : Frame::skip;
        // replicationStatus is lenient: a compound value just clears it.
        case Key::replicationStatus: f.version.replicationStatus.reset(); break;
        default: break;
        }
        return Frame::skip;
    }

    bool startCompound(bool isObject)
    {
        m_frames.push_back(enter(isObject));
        return true;
    }

    bool endCompound()
    {
        // Only the closing of a version object does any work; every other frame is simply popped.
        const Frame ended = m_frames.back();
        m_frames.pop_back();
        if (ended == Frame::file) {
            if (auto error = m_file.error()) {
                m_fileError = std::move(error);
                // The collected versions are dropped because finish() will throw with the noted
                // error. A later "files" member could still restart the list.
                files.clear();
            } else {
                m_file.finishLenient();
                files.push_back(std::move(m_file.version));
                if (m_look)
                    (*m_look)(files.back());
            }
        }
        return true;
    }

    // A new "files" member: only the last one counts.
    void restartFiles(Shape shape)
    {
        // For example, {"files":[{}],"files":[]} decodes with no versions and no error, because
        // the second member clears the first one's versions and error.
        m_filesShape = shape;
        files.clear();
        m_fileError.reset();
    }

    bool value(const Scalar& s)
    {
        switch (top()) {
        case Frame::skip:
            if (m_frames.empty())
                m_rootError = true; // the whole answer is one scalar
            break;
        case Frame::root: rootValue(s); break;
        case Frame::files:
            // A scalar element of "files" is a version that is not an object.
            if (!m_fileError)
                m_fileError = "file version is not a JSON object";
            break;
        case Frame::file: fileValue(s); break;
        case Frame::fileInfo:
            if (s.kind == Scalar::Kind::string) {
                m_file.badInfoKeys.erase(m_infoKey);
                // insert_or_assign replaces an earlier value for a repeated key. m_infoKey is
                // moved from, but key() assigns it afresh before the next value.
                m_file.version.fileInfo.insert_or_assign(std::move(m_infoKey), std::move(*s.text));
            } else {
                m_file.badInfoKeys.insert(m_infoKey);
                m_file.version.fileInfo.erase(m_infoKey);
            }
            break;
        case Frame::legalHold:
            if (m_key == Key::isClientAuthorizedToRead)
                m_file.holdAuthorized = boolOf(s, m_file.holdAuthorizedValue);
            else if (m_key == Key::value)
                m_file.holdValue = stringOf(s, m_file.holdText);
            break;
        case Frame::retention:
            if (m_key == Key::isClientAuthorizedToRead)
                m_file.retentionAuthorized = boolOf(s, m_file.retentionAuthorizedValue);
            else if (m_key == Key::value)
                m_file.retentionValue = s.kind == Scalar::Kind::null ? Shape::absent : Shape::other;
            break;
        case Frame::retentionValue:
            if (m_key == Key::mode)
                m_file.retentionMode = stringOf(s, m_file.retentionModeText);
            else if (m_key == Key::retainUntilTimestamp)
                m_file.retentionUntil = integerOf(s, m_file.retentionUntilValue);
            break;
        case Frame::encryption:
            if (m_key == Key::mode)
                m_file.encryptionMode = stringOf(s, m_file.encryptionValue.mode);
            else if (m_key == Key::algorithm)
                m_file.encryptionAlgorithm = stringOf(s, m_file.encryptionValue.algorithm);
            break;
        }
        return true;
    }

    void rootValue(const Scalar& s)
    {
        switch (m_key) {
        // A null "files" reads as missing, and any other scalar gives "not an array".
        case Key::files: restartFiles(s.kind == Scalar::Kind::null ? Shape::absent : Shape::other); break;
        case Key::nextFileName:
            if (m_readsNextName)
                m_nextName = stringOf(s, nextFileName);
            break;
        case Key::nextFileId: m_nextID = stringOf(s, nextFileID); break;
        default: break;
        }
    }

    void fileValue(const Scalar& s)
    {
        FileState& f = m_file;
        B2FileVersion& v = f.version;
        switch (m_key) {
        case Key::fileId: f.fileId = stringOf(s, v.fileID); break;
        case Key::fileName: f.fileName = stringOf(s, v.fileName); break;
        case Key::action: f.action = stringOf(s, v.action.rawValue); break;
        case Key::contentLength:
            f.contentLength = integerOf(s, v.contentLength);
            // Resetting to 0 when the value is not a whole number keeps a null or bad later value
            // from leaving an earlier number behind; uploadTimestamp is handled the same way.
            if (f.contentLength != Slot::ok)
                v.contentLength = 0;
            break;
        case Key::contentType: f.contentType = stringOf(s, v.contentType); break;
        case Key::contentSha1: f.contentSha1 = stringOf(s, v.contentSHA1); break;
        case Key::uploadTimestamp:
            f.uploadTimestamp = integerOf(s, v.uploadTimestamp);
            if (f.uploadTimestamp != Slot::ok)
                v.uploadTimestamp = 0;
            break;
        case Key::fileInfo:
            v.fileInfo.clear();
            f.badInfoKeys.clear();
            // A scalar fileInfo clears earlier entries; null counts as absent, and anything else
            // is "not an object".
            f.fileInfo = s.kind == Scalar::Kind::null ? Slot::unset : Slot::bad;
            break;
        case Key::legalHold: f.legalHold = s.kind == Scalar::Kind::null ? Shape::absent : Shape::other; break;
        case Key::fileRetention: f.retention = s.kind == Scalar::Kind::null ? Shape::absent : Shape::other; break;
        case Key::serverSideEncryption:
            f.encryption = s.kind == Scalar::Kind::null ? Shape::absent : Shape::other;
            break;
        case Key::replicationStatus:
            // Any string goes to fromText, while other scalars just clear the status without
            // raising an error.
            if (s.kind == Scalar::Kind::string)
                v.replicationStatus = B2ReplicationStatus::fromText(*s.text);
            else
                v.replicationStatus.reset();
            break;
        default: break;
        }
    }

    const char* m_pageWhat;
    bool m_readsNextName;
    const std::function<void(const B2FileVersion&)>* m_look = nullptr;
    std::vector<Frame> m_frames;
    // Only meaningful while the frame it was read in is on top; nested frames overwrite it, which
    // is harmless because a frame's own key is read before its value opens.
    Key m_key = Key::other;
    std::string m_infoKey;
    FileState m_file;

    bool m_rootError = false;
    Shape m_filesShape = Shape::absent;
    std::optional<std::string> m_fileError;
    Slot m_nextName = Slot::unset, m_nextID = Slot::unset;
};

void readPage(PageReader& reader, std::string_view text)
{
    // Strict mode makes text after the top-level value a syntax error, and comments are not
    // allowed. Decoding errors are thrown only by finish(), after the whole text has parsed.
    json::sax_parse(text, &reader, json::input_format_t::json, true, false);
    reader.finish();
}

} // namespace

B2FileListPage B2FileListPage::fromJSONText(std::string_view text)
{
    // The empty function passed here is discarded by setLook, so no callback runs.
    return fromJSONText(text, {});
}

B2FileListPage B2FileListPage::fromJSONText(std::string_view text,
                                            const std::function<void(const B2FileVersion&)>& look)
{
    PageReader reader("listing page", true);
    // Only a pointer to `look` is kept, which stays valid because readPage finishes before this
    // call returns.
    reader.setLook(&look);
    readPage(reader, text);
    B2FileListPage page;
    page.files = std::move(reader.files);
    page.nextFileName = std::move(reader.nextFileName);
    page.nextFileID = std::move(reader.nextFileID);
    return page;
}

B2UnfinishedLargeFilesPage B2UnfinishedLargeFilesPage::fromJSONText(std::string_view text)
{
    // Unfinished-file pages carry no nextFileName, so the reader neither stores nor checks that
    // member.
    PageReader reader("unfinished large files page", false);
    readPage(reader, text);
    B2UnfinishedLargeFilesPage page;
    page.files = std::move(reader.files);
    page.nextFileID = std::move(reader.nextFileID);
    return page;
}

} // namespace nuvelo
