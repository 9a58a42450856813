/*
 * Keeps firmware variables as files of the board directory and gives access to whole variables or
 * to little-endian fields inside them. The constructor merges the built-in set with the
 * description into defaults_, in memory; files come into play from Populate on. Access by name and
 * GUID goes through Find, which decides whether the variable exists, and StoreFor, which makes and
 * caches one NvStore per file. Changes are made in NvStore::Update callbacks, after the write
 * fault has been checked.
 */
#include "platform/nexd/firmware/nvram.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

// Field offsets count from the data, so field offset 0 is byte 4 of the file.
constexpr size_t kAttributesSize = 4;
// 32 hex digits and 4 dashes.
constexpr size_t kGuidTextLength = 36;

// The inverse of Parse: attributes 7 with the single data byte 0xaa gives 07 00 00 00 aa.
std::vector<uint8_t> Content(uint32_t attributes, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> bytes(kAttributesSize + data.size());
    for (size_t i = 0; i < kAttributesSize; ++i)
        bytes[i] = uint8_t(attributes >> (8 * i));
    std::copy(data.begin(), data.end(), bytes.begin() + kAttributesSize);
    return bytes;
}

// A file shorter than the attributes word holds no variable.
std::optional<NvramVariable> Parse(const std::string& name, const Guid& guid, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < kAttributesSize)
        return std::nullopt;
    NvramVariable v;
    v.name = name;
    v.guid = guid;
    for (size_t i = 0; i < kAttributesSize; ++i)
        v.attributes |= uint32_t(bytes[i]) << (8 * i);
    // A file of exactly 4 bytes is a variable with empty data, not a missing one.
    v.data.assign(bytes.begin() + kAttributesSize, bytes.end());
    return v;
}

// All checks come before the first byte is stored, so a refused field leaves data as it was. Size
// 2, value 0x1234 at offset 0x140 puts 0x34 at 0x140 and 0x12 at 0x141.
void PutField(std::vector<uint8_t>& data, uint64_t offset, unsigned size, uint64_t value, const std::string& where)
{
    if (size != 1 && size != 2 && size != 4)
        throw std::runtime_error(where + ": a field is 1, 2 or 4 bytes");
    if (offset + size > data.size())
        throw std::runtime_error(fmt::format("{}: field {:#x} runs past the variable's {} bytes", where, offset, data.size()));
    if (size < 4 && value >> (8 * size))
        throw std::runtime_error(fmt::format("{}: value {:#x} does not fit in {} bytes", where, value, size));
    for (unsigned i = 0; i < size; ++i)
        data[offset + i] = uint8_t(value >> (8 * i));
}

} // namespace

std::string GuidText(const Guid& g)
{
    // The first three groups are stored low byte first: bytes 61 df e4 8b print as 8be4df61. The
    // lower-case form goes into file names, so a GUID typed in upper case still leads to the same
    // file.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

std::optional<Guid> ParseGuid(std::string text)
{
    // Braces come off only as a pair around a text of the right length; a single brace fails the
    // length check below.
    if (text.size() == kGuidTextLength + 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, kGuidTextLength);
    if (text.size() != kGuidTextLength)
        return std::nullopt;
    std::vector<uint8_t> digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        // The cast matters: isxdigit is undefined for a negative char. Checking here also keeps
        // stoi from throwing on a bad digit.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        digits.push_back(uint8_t(std::stoi(text.substr(i, 1), nullptr, 16)));
    }
    uint8_t b[16];
    // 36 characters less the 4 checked dashes leave exactly 32 digits, so the highest index, 31,
    // exists.
    for (size_t i = 0; i < 16; ++i)
        b[i] = uint8_t(digits[2 * i] << 4 | digits[2 * i + 1]);
    // The first three groups are little-endian in the 16-byte form.
    return Guid { b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15] };
}

std::vector<std::string> AttributeNames(uint32_t attributes)
{
    static const char* const kNames[] = {
        "Non-Volatile",
        "Boot Service Access",
        "Runtime Service Access",
        "Hardware Error Record",
        "Authenticated Write Access",
        "Time-Based Authenticated Write Access",
        "Append Write",
    };
    std::vector<std::string> names;
    // The array index is the bit number: attributes 7 gives the first three names. Bits above the
    // table are left out without a word.
    for (size_t bit = 0; bit < std::size(kNames); ++bit) {
        if (attributes & (1u << bit))
            names.push_back(kNames[bit]);
    }
    return names;
}

std::string NvramStore::FileName(const std::string& name, const Guid& guid)
{
    return std::string(kDirectory) + "/" + name + "-" + GuidText(guid);
}

bool NvramStore::IsValidName(const std::string& name)
{
    // Room for "-GUID" within a file name of 255 bytes.
    constexpr size_t kMaxName = 255 - kGuidTextLength - 1;
    if (name.empty() || name.size() > kMaxName || name == "." || name == "..")
        return false;
    // The explicit length 3 puts the zero byte into the set; without it the string would end
    // before that byte.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::optional<std::pair<std::string, Guid>> NvramStore::SplitFileName(const std::string& file)
{
    // The split works from the end, since a name may hold dashes itself: "My-Var-<guid>" gives
    // "My-Var". The size test asks for at least one name character and, coming first, keeps the
    // index from wrapping below zero.
    if (file.size() < kGuidTextLength + 2 || file[file.size() - kGuidTextLength - 1] != '-')
        return std::nullopt;
    auto guid = ParseGuid(file.substr(file.size() - kGuidTextLength));
    if (!guid)
        return std::nullopt;
    return std::make_pair(file.substr(0, file.size() - kGuidTextLength - 1), *guid);
}

NvramStore::NvramStore(Board& board, const nlohmann::json& description)
    : Device(board, "nvram")
{
    struct Pending {
        std::string name;
        Guid guid {};
        uint32_t attributes = 0;
        std::vector<uint8_t> data;
        bool present = true;
    };
    // Keyed by name alone while the description is merged in: giving a built-in name another guid
    // moves that variable instead of adding a second one.
    std::map<std::string, Pending> variables;
    for (const DefaultVariable& d : DefaultNvramVariables()) {
        Pending& v = variables[d.name];
        v.name = d.name;
        // Dereferenced unchecked, so each GUID in the built-in table must be well formed.
        v.guid = *ParseGuid(d.guid);
        v.attributes = d.attributes;
        v.data.assign(d.size, 0);
    }
    // A default field naming a variable outside the built-in table makes at() throw, which stops
    // construction.
    for (const DefaultField& f : DefaultNvramFields())
        PutField(variables.at(f.variable).data, f.offset, f.size, f.value, std::string("nvram default ") + f.variable);

    const auto described = description.value("variables", nlohmann::json::object());
    for (const auto& [name, spec] : described.items()) {
        const std::string where = "nvram.variables." + name;
        // Must be asked before the next line, because operator[] inserts the name and would make
        // it look known.
        const bool known = variables.count(name) != 0;
        Pending& v = variables[name];
        v.name = name;
        if (spec.contains("guid")) {
            auto guid = ParseGuid(spec.at("guid").get<std::string>());
            if (!guid)
                throw std::runtime_error(where + ".guid is not a GUID");
            v.guid = *guid;
        } else if (!known) {
            throw std::runtime_error(where + " needs a guid");
        }
        v.attributes = static_cast<uint32_t>(ParseU64(spec, "attributes", v.attributes));
        // Resizing comes before the fields, so they are checked against the new size. Growing adds
        // zero bytes and keeps the built-in contents; shrinking cuts the tail.
        if (spec.contains("size"))
            v.data.resize(ParseU64(spec.at("size")), 0);
        v.present = spec.value("present", true);
        const nlohmann::json fields = spec.value("fields", nlohmann::json::object());
        // The key is the offset as text. An object gives its own size and value; a plain value is
        // one byte.
        for (const auto& [offsetText, field] : fields.items()) {
            const uint64_t offset = ParseU64(nlohmann::json(offsetText));
            if (field.is_object())
                PutField(v.data, offset, unsigned(ParseU64(field.at("size"))), ParseU64(field.at("value")), where);
            else
                PutField(v.data, offset, 1, ParseU64(field), where);
        }
    }
    // File names are formed only now, when overrides of the guid are settled. A variable with
    // present false gets no default, but a file of that name is still found like any other.
    for (auto& [name, v] : variables) {
        if (v.present)
            defaults_[FileName(v.name, v.guid)] = Content(v.attributes, v.data);
    }
}

// initial counts only when the store object is first made; later calls return the cached one. The
// format is given the data size without the attributes word, so 20 initial bytes mean 16. The
// reference lasts until Find or Remove erases the entry.
NvStore& NvramStore::StoreFor(const std::string& file, std::vector<uint8_t> initial)
{
    auto& store = stores_[file];
    if (!store)
        store = std::make_unique<NvStore>(board_.Dir(), file, initial,
            VariableFileFormat(initial.size() > kAttributesSize ? initial.size() - kAttributesSize : 0));
    return *store;
}

NvStore* NvramStore::Find(const std::string& name, const Guid& guid)
{
    if (!IsValidName(name))
        return nullptr;
    const std::string file = FileName(name, guid);
    // A default variable exists whether or not its file does, so the disk is not asked.
    if (auto it = defaults_.find(file); it != defaults_.end())
        return &StoreFor(file, it->second);
    // A variable created later exists while its file does.
    std::error_code ec;
    // The disk is asked on each call, so a file made or deleted by another process is noticed, and
    // the cached store of a vanished file is dropped. With ec, a failing query counts as absent
    // instead of throwing.
    if (!std::filesystem::is_regular_file(board_.Path() / file, ec)) {
        stores_.erase(file);
        return nullptr;
    }
    return &StoreFor(file, {});
}

void NvramStore::Populate()
{
    // The content is discarded; Bytes() is called for what it does to the store.
    for (auto& [file, initial] : defaults_)
        (void)StoreFor(file, initial).Bytes();
    // Every other variable's file is checked when the board opens too.
    for (auto& name : board_.Dir().ListFiles(kDirectory)) {
        if (auto split = SplitFileName(name))
            (void)Find(split->first, split->second);
    }
}

std::vector<NvramVariable> NvramStore::List()
{
    std::vector<std::string> files;
    for (auto& [file, initial] : defaults_)
        files.push_back(file);
    // ListFiles gives bare names; the prefix makes them equal to the keys of defaults_, or the
    // duplicates would not match below.
    for (auto& name : board_.Dir().ListFiles(kDirectory))
        files.push_back(std::string(kDirectory) + "/" + name);
    // unique removes only neighbours, so the sort is needed for that as well as for the promised
    // order.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());

    std::vector<NvramVariable> variables;
    for (const auto& file : files) {
        auto split = SplitFileName(file.substr(std::strlen(kDirectory) + 1));
        if (!split)
            continue;
        // A file that vanished since the listing, or one too short for its attributes, is left out
        // of the result.
        if (auto v = Get(split->first, split->second))
            variables.push_back(std::move(*v));
    }
    return variables;
}

std::optional<NvramVariable> NvramStore::Get(const std::string& name, const Guid& guid)
{
    NvStore* store = Find(name, guid);
    if (!store)
        return std::nullopt;
    return Parse(name, guid, store->Bytes());
}

bool NvramStore::WritesFail() const
{
    const nlohmann::json* fault = board_.Faults().Named(Fault::NvramWriteFails);
    // Only a JSON true switches the fault on; 1 or "true" does not.
    return fault && fault->is_boolean() && fault->get<bool>();
}

bool NvramStore::Set(const NvramVariable& variable, std::string* error)
{
    if (!IsValidName(variable.name)) {
        if (error)
            *error = "\"" + variable.name + "\" is not a variable name (empty, \".\", \"..\", or with / or \\)";
        return false;
    }
    NvStore* store = Find(variable.name, variable.guid);
    // A cached store does not make a variable exist: if the write below fails, Find still goes by
    // the file.
    if (!store)
        store = &StoreFor(FileName(variable.name, variable.guid), {});
    const auto content = Content(variable.attributes, variable.data);
    if (WritesFail()) {
        if (error)
            *error = "cannot write " + (board_.Path() / FileName(variable.name, variable.guid)).string()
                + ": the store refuses writes (fault nvram.write_fails)";
        return false;
    }
    // The new size is not compared with the default's. A built-in variable set to another size is
    // accepted here, but WriteField then answers Damaged until Remove puts the default back.
    if (!store->Update([&](std::vector<uint8_t>& bytes) { bytes = content; })) {
        if (error)
            *error = "cannot write " + (board_.Path() / FileName(variable.name, variable.guid)).string();
        return false;
    }
    return true;
}

bool NvramStore::Remove(const std::string& name, const Guid& guid, std::string* error)
{
    const std::string file = FileName(name, guid);
    // Find also turns down names that could be paths, so this must stay ahead of the removal.
    if (!Find(name, guid)) {
        if (error)
            *error = "no variable " + GuidText(guid) + "-" + name;
        return false;
    }
    if (WritesFail()) {
        if (error)
            *error = "cannot remove " + (board_.Path() / file).string();
        return false;
    }
    // A built-in variable cannot go: the firmware writes its default back,
    // so the store stays whole.
    if (auto fallback = defaults_.find(file); fallback != defaults_.end()) {
        const std::vector<uint8_t> content = fallback->second;
        if (!StoreFor(file, content).Update([&](std::vector<uint8_t>& bytes) { bytes = content; })) {
            if (error)
                *error = "cannot write " + (board_.Path() / file).string();
            return false;
        }
        return true;
    }
    if (!board_.Dir().RemoveFile(file)) {
        if (error)
            *error = "cannot remove " + (board_.Path() / file).string();
        return false;
    }
    // Dropped only once the file is gone, so that a later Set of this name starts with a new
    // store.
    stores_.erase(file);
    return true;
}

FieldStatus NvramStore::ReadField(const std::string& name, const Guid& guid, uint32_t offset, uint32_t size,
    uint32_t* value)
{
    NvStore* store = Find(name, guid);
    if (!store)
        return FieldStatus::UnknownVariable;
    const auto& bytes = store->Bytes();
    if (bytes.size() < kAttributesSize)
        return FieldStatus::UnknownVariable;
    // Widened before adding: in 32 bits, offset 0xffffffff plus size 1 would wrap to 0 and pass.
    // With 16 data bytes, size 2 fits at offset 14 but not at 15.
    if (uint64_t(offset) + size > bytes.size() - kAttributesSize)
        return FieldStatus::BeyondEnd;
    *value = 0;
    for (uint32_t i = 0; i < size; ++i)
        *value |= uint32_t(bytes[kAttributesSize + offset + i]) << (8 * i);
    return FieldStatus::Ok;
}

FieldStatus NvramStore::WriteField(const std::string& name, const Guid& guid, uint32_t offset, uint32_t size,
    uint32_t value)
{
    NvStore* store = Find(name, guid);
    if (!store)
        return FieldStatus::UnknownVariable;
    if (WritesFail())
        return FieldStatus::StoreFailed;
    const auto fallback = defaults_.find(FileName(name, guid));
    // 0 marks a variable without a default. No default can have that size, as Content yields at
    // least 4 bytes.
    const size_t defaultSize = fallback == defaults_.end() ? 0 : fallback->second.size();
    FieldStatus status = FieldStatus::Ok;
    // Checked inside the locked read-modify-write: another process may have
    // replaced the variable meanwhile.
    const bool written = store->Update([&](std::vector<uint8_t>& bytes) {
        if (bytes.size() < kAttributesSize) {
            status = FieldStatus::UnknownVariable;
            return;
        }
        if (defaultSize != 0 && bytes.size() != defaultSize) {
            // The firmware does not write into a setup variable of another
            // size than its own: its fields would land in the wrong places.
            status = FieldStatus::Damaged;
            return;
        }
        if (uint64_t(offset) + size > bytes.size() - kAttributesSize) {
            status = FieldStatus::BeyondEnd;
            return;
        }
        // Reached only after every check has passed; the early returns above leave bytes
        // untouched.
        for (uint32_t i = 0; i < size; ++i)
            bytes[kAttributesSize + offset + i] = uint8_t(value >> (8 * i));
    });
    // A refusal noted in the callback wins, as it says more. StoreFailed is left for a change the
    // callback did not refuse but Update could not store.
    if (status == FieldStatus::Ok && !written)
        return FieldStatus::StoreFailed;
    return status;
}

nlohmann::json NvramStore::Status() const
{
    // Counts defaults after the description is applied, so those with present false are not in it.
    return { { "directory", kDirectory }, { "default_variables", defaults_.size() } };
}

} // namespace vboard
