// The byte rule worked out the long way, for the tests and the fuzz targets to
// hold the engine against: the Windows-1251 code page as tables, a line list
// filled from text (line ends normalised, then encoded), the receive buffer
// handed over in one piece, and a list written at once. The engine converts
// bytes to bytes without any of this; decoding its file and encoding the text
// again must give the same bytes.
#pragma once

#include "conversion.h"
#include "conversion_internal.h"
#include "receive_buffer.h"
#include "replace_plan.h"
#include "safe_replace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace model {

namespace detail {

// Windows-1251 characters of the bytes 0x80 to 0xFF. 0x98 is the one byte the code
// page leaves unassigned; it reads as '?' so that every byte yields a character.
inline constexpr std::array<char16_t, 128> UpperHalf = {
    // 0x80
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, //
    // 0x90
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    u'?', 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,   //
    // 0xA0
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, //
    // 0xB0
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, //
    // 0xC0 to 0xFF: А to я in alphabetical order, without Ё and ё.
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, //
};

struct DecodeTable {
    std::array<char16_t, 256> chars{};
    constexpr DecodeTable() {
        for (int b = 0; b < 0x80; ++b)
            chars[b] = static_cast<char16_t>(b);
        for (int b = 0x80; b < 0x100; ++b)
            chars[b] = UpperHalf[b - 0x80];
    }
};
inline constexpr DecodeTable Decoding;

// Byte of every character up to U+FFFF; 0 marks "none" (U+0000 is handled apart).
struct EncodeTable {
    std::array<std::uint8_t, 0x10000> bytes{};
    EncodeTable() {
        for (int b = 1; b < 0x100; ++b)
            if (b != 0x98)
                bytes[Decoding.chars[b]] = static_cast<std::uint8_t>(b);
    }
};

inline const EncodeTable& Encoding() {
    static const EncodeTable table;
    return table;
}

} // namespace detail

// One character per byte; 0x98, unassigned in Windows-1251, decodes as '?'.
inline std::u16string DecodeWindows1251(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size, u'\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = detail::Decoding.chars[data[i]];
    return text;
}

// Appends the Windows-1251 bytes of text to out. Throws std::range_error on a
// character that Windows-1251 cannot hold, leaving out as it was.
inline void EncodeWindows1251(std::u16string_view text, std::string& out) {
    const detail::EncodeTable& table = detail::Encoding();
    const std::size_t start = out.size();
    out.resize(start + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const std::uint8_t b = table.bytes[c];
        if (b == 0 && c != 0) {
            out.resize(start);
            char code[8];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
            throw std::range_error(std::string("character U+") + code +
                                   " has no Windows-1251 byte");
        }
        out[start + i] = static_cast<char>(b);
    }
}

// The engine's line list, filled from text as well as from a receive buffer, and
// read back as text.
class LineList : public datafile::LineList {
public:
    // Splits text into lines: CR LF, a lone CR and a lone LF each end one line,
    // and the end of the text ends the last one. An empty text gives no lines.
    // A character that Windows-1251 cannot hold leaves the list without
    // content: Content() throws, and such a list is never written.
    void SetText(std::u16string&& text) {
        std::u16string joined;
        joined.reserve(text.size() + 1);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == u'\r') {
                if (i + 1 < text.size() && text[i + 1] == u'\n')
                    ++i;
                joined += u'\n';
            } else {
                joined += text[i];
            }
        }
        if (!joined.empty() && joined.back() != u'\n')
            joined += u'\n';
        const auto count =
            static_cast<std::size_t>(std::count(joined.begin(), joined.end(), u'\n'));
        std::string bytes;
        unencodable_.clear();
        try {
            EncodeWindows1251(joined, bytes);
        } catch (const std::range_error& error) {
            datafile::LineListFiller::Fill(*this, {}, 0);
            unencodable_ = error.what();
            return;
        }
        datafile::LineListFiller::Fill(*this, bytes, count);
    }

    void Clear() {
        unencodable_.clear();
        datafile::LineList::Clear();
    }

    // The engine's content; throws std::range_error, saying why, where the
    // text last set had a character outside the code page (and the list has
    // not been cleared since).
    std::string_view Content() const {
        if (!unencodable_.empty())
            throw std::range_error(unencodable_);
        return datafile::LineList::Content();
    }

    // Every line, each followed by one LF, decoded; empty when there is no content.
    std::u16string JoinedText() const {
        std::string_view bytes;
        try {
            bytes = Content();
        } catch (const std::range_error&) {
            return {};
        }
        return DecodeWindows1251(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }

    std::vector<std::u16string> Lines() const {
        const std::u16string joined = JoinedText();
        std::vector<std::u16string> lines;
        std::size_t start = 0;
        while (start < joined.size()) {
            const std::size_t end = joined.find(u'\n', start);
            lines.emplace_back(joined, start, end - start);
            start = end + 1;
        }
        return lines;
    }

private:
    std::string unencodable_;
};

using datafile::CheckAndConvert;

// The same for a receive buffer held in one vector: it goes to the engine as one
// segment.
inline bool CheckAndConvert(const std::vector<std::uint8_t>& receiveBuffer,
                            datafile::LineList& lines) {
    ReceiveBuffer buffer(std::max<std::size_t>(1, receiveBuffer.size()));
    buffer.Append(receiveBuffer.data(), receiveBuffer.size());
    return datafile::CheckAndConvert(buffer, lines);
}

// Everything a receive buffer holds, in one piece.
inline std::vector<std::uint8_t> Contiguous(const ReceiveBuffer& buffer) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(buffer.size());
    for (std::size_t i = 0; i < buffer.SegmentCount(); ++i) {
        const ReceiveBuffer::Segment segment = buffer.SegmentAt(i);
        bytes.insert(bytes.end(), segment.data, segment.data + segment.size);
    }
    return bytes;
}

// Prepares and replaces at once, as the worker does; returns what the new file
// did not keep of the old one. afterPlan, where given, is called once the
// target has been planned and before anything of the plan is opened in its
// folder, so that a test can swap the folder or the target at that very moment
// instead of racing for it. Throws std::system_error (datafile::SaveError).
inline datafile::NotKept WriteLineList(const datafile::LineList& lines, const std::string& fileName,
                                       const std::function<void()>& afterPlan = {}) {
    datafile::ReplacePlan plan = datafile::PlanReplacement(fileName);
    if (afterPlan)
        afterPlan();
    datafile::PreparedFile prepared(lines.Content(), std::move(plan));
    prepared.Replace();
    prepared.SyncDirectory();
    return prepared.NotKeptOfTheOldFile();
}

// A list of the model's that holds a character outside the code page has no
// bytes to write: it is refused with EILSEQ before anything is looked at, as an
// encoder that meets such a character would refuse it.
inline datafile::NotKept WriteLineList(const LineList& lines, const std::string& fileName,
                                       const std::function<void()>& afterPlan = {}) {
    try {
        lines.Content();
    } catch (const std::range_error& error) {
        throw std::system_error(EILSEQ, std::generic_category(),
                                std::string(error.what()) + " in " + fileName);
    }
    return WriteLineList(static_cast<const datafile::LineList&>(lines), fileName, afterPlan);
}

// The check before a download, with afterPlan as for WriteLineList.
inline void CheckReplaceable(const std::string& fileName, const std::function<void()>& afterPlan) {
    const datafile::ReplacePlan plan = datafile::PlanReplacement(fileName);
    afterPlan();
    datafile::CheckReplaceable(plan);
}

} // namespace model
