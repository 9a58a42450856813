// vboard nvram list|get|set|delete: the board's UEFI variables, in the
// manner of the efivar tool: variables named GUID-Name, attributes by name,
// data as hex.
//
//   vboard nvram list
//   vboard nvram get VARIABLE [--offset N] [--size N]
//   vboard nvram set VARIABLE (HEX | --from-file FILE) [--offset N] [--attributes N] [--resize]
//   vboard nvram delete VARIABLE
//
// VARIABLE is GUID-Name (as list prints it), Name-GUID (the file name) or a
// plain name that only one variable has. set without --offset replaces the
// whole data (creating the variable when a GUID is given); a replacement of
// another size needs --resize. With --offset it overwrites those bytes
// inside the data. Attributes follow a UEFI variable store's rules: a
// variable keeps the attributes it was created with, and a set with none,
// without boot-service access, or with bits the store does not keep
// (hardware error record, authenticated writes, append) is refused.
#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/nexd/firmware_control.h"
#include "tools/text/numbers.h"
#include "tools/vboard/command.h"

namespace vboard::tool {
namespace {

// Reads and changes the board's UEFI variables for the four nvram subcommands. A callback opens
// the board, then hands the parsed arguments to its worker, which turns the reference text into a
// name and optional GUID with ParseRef and, for a variable that must exist, into a full copy with
// Resolve. Set edits such a copy and passes it whole to SetNvramVariable, so a check that fails
// earlier leaves the store as it was. Failures go through Exit, and the code after those calls
// relies on it not returning.
constexpr size_t kGuidLength = 36;
constexpr uint32_t kDefaultAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS
    | EFI_VARIABLE_RUNTIME_ACCESS;

// A parsed reference. Without a guid the name alone has to pick out one variable, which Resolve
// checks.
struct VariableRef {
    std::string name;
    std::optional<Guid> guid;
};

// Tries the GUID in front, then the GUID at the end, and otherwise takes the whole text as a name.
// A dash in the right place is not enough: if ParseGuid rejects the 36 characters, the text falls
// through to the next form, so plain names may contain dashes.
VariableRef ParseRef(const std::string& text)
{
    // The size must exceed 37 so that at least one character of name remains. For a GUID, a dash
    // and Boot0000 the text has 45 characters, the dash is at index 36 and the name starts at 37.
    if (text.size() > kGuidLength + 1 && text[kGuidLength] == '-') {
        if (auto guid = ParseGuid(text.substr(0, kGuidLength)))
            return { text.substr(kGuidLength + 1), guid };
    }
    // The same 45 characters in the order Boot0000, dash, GUID put the dash at 45 - 36 - 1 = 8,
    // which is also the length of the name.
    if (text.size() > kGuidLength + 1 && text[text.size() - kGuidLength - 1] == '-') {
        if (auto guid = ParseGuid(text.substr(text.size() - kGuidLength)))
            return { text.substr(0, text.size() - kGuidLength - 1), guid };
    }
    return { text, std::nullopt };
}

std::string Label(const NvramVariable& v) { return GuidText(v.guid) + "-" + v.name; }

// The variable a reference names; exits with a message when none or several.
NvramVariable Resolve(const VariableRef& ref)
{
    // With a GUID the lookup is exact, so other variables of the same name don't matter.
    if (ref.guid) {
        if (auto v = GetNvramVariable(ref.name, *ref.guid))
            return *v;
        Exit(Fail(fmt::format("no variable {}-{}", GuidText(*ref.guid), ref.name)));
    }
    // Variables are told apart by name and GUID together, so one name can occur under several
    // GUIDs. All matches are gathered, and more than one is refused instead of acting on whichever
    // came first.
    std::vector<NvramVariable> found;
    for (auto& v : NvramVariables()) {
        if (v.name == ref.name)
            found.push_back(std::move(v));
    }
    if (found.empty())
        Exit(Fail("no variable named " + ref.name));
    if (found.size() > 1)
        Exit(Fail(fmt::format("{} variables are named {}: give GUID-Name", found.size(), ref.name)));
    return found.front();
}

// Two lower-case digits a byte with no separators, so the bytes 1, 0, 255 become 0100ff, which
// ParseHex accepts again.
std::string HexBytes(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (uint8_t b : bytes)
        text += fmt::format("{:02x}", b);
    return text;
}

// Hex bytes, with white space and colons anywhere and an optional 0x.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text)
{
    return text::ParseHexBytes(text, { .skipWhiteSpace = true, .separators = ":", .prefix = true });
}

// Why a UEFI variable store would refuse a set with these attributes, or
// nullopt when it takes them.
std::optional<std::string> AttributeProblem(uint32_t attributes)
{
    // The bits that are defined for UEFI variables but not accepted here. The tests below run from
    // general to specific, so the message names the first reason that applies.
    constexpr uint32_t kRefused = EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS
        | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
    if (attributes == 0)
        return "attributes 0 would delete the variable (use vboard nvram delete)";
    // 0x7F covers the seven attribute bits 0x01 to 0x40; 0x87, for example, is refused because of
    // 0x80.
    if (attributes & ~0x7Fu)
        return fmt::format("attributes {:#x} carry bits no UEFI variable has", attributes);
    // Only the offending bits are named: 0x27 & kRefused leaves 0x20, so the message lists just
    // that attribute.
    if (attributes & kRefused)
        return fmt::format("this store keeps no {} variables", fmt::join(AttributeNames(attributes & kRefused), ", "));
    // Only bits 0x1, 0x2 and 0x4 can be left at this point. 0x3 and 0x7 pass, while 0x5 lacks 0x2
    // and is refused.
    if (!(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
        return "a variable needs Boot Service Access (0x2)";
    return std::nullopt;
}

// efivar's dump: offset, sixteen bytes, and their printable characters.
void PrintDump(const std::vector<uint8_t>& data, uint64_t base)
{
    // Rows start at base and are not aligned to 16: with base 5 they are labelled 00000005,
    // 00000015 and so on. Empty data prints no row.
    for (size_t row = 0; row < data.size(); row += 16) {
        std::string hex, text;
        for (size_t i = row; i < row + 16; ++i) {
            if (i < data.size()) {
                hex += fmt::format("{:02x} ", data[i]);
                text += std::isprint(data[i]) ? char(data[i]) : '.';
            } else {
                // A short last row is padded with the width of one byte, three columns, so that
                // its text column lines up with the rows above.
                hex += "   ";
            }
            if (i == row + 7)
                hex += ' ';
        }
        fmt::print("{:08x}  {} |{}|\n", base + row, hex, text);
    }
}

// The data may be only a slice of the variable. size is still the length of the whole variable, so
// reading 3 bytes at offset 2 of an 8-byte variable gives size 8, offset 2 and six hex digits.
nlohmann::json Json(const NvramVariable& v, const std::vector<uint8_t>& data, uint64_t offset)
{
    return { { "name", v.name }, { "guid", GuidText(v.guid) }, { "attributes", v.attributes },
        { "attribute_names", AttributeNames(v.attributes) }, { "size", v.data.size() }, { "offset", offset },
        { "data", HexBytes(data) } };
}

void List(const Options& options)
{
    const auto variables = NvramVariables();
    if (options.json) {
        auto list = nlohmann::json::array();
        for (const auto& v : variables)
            list.push_back({ { "name", v.name }, { "guid", GuidText(v.guid) }, { "attributes", v.attributes },
                { "attribute_names", AttributeNames(v.attributes) }, { "size", v.data.size() } });
        fmt::print("{}\n", nlohmann::json { { "variables", list } }.dump(2));
        return;
    }
    for (const auto& v : variables)
        fmt::print("{}\n", Label(v));
}

void Get(const Options& options, const std::string& ref, std::optional<uint64_t> offset, std::optional<uint64_t> size)
{
    const NvramVariable v = Resolve(ParseRef(ref));
    const uint64_t from = offset.value_or(0);
    // An offset equal to the size is allowed and yields no bytes. This check must come first, as
    // the unsigned subtractions below would wrap for a larger offset.
    if (from > v.data.size())
        Exit(Fail(fmt::format("offset {:#x} is past the end of {} ({} bytes)", from, Label(v), v.data.size())));
    // A size beyond the end is cut, not refused: 10 bytes read from offset 4 with size 100 give 6.
    const uint64_t count = std::min<uint64_t>(size.value_or(v.data.size() - from), v.data.size() - from);
    const std::vector<uint8_t> data(v.data.begin() + from, v.data.begin() + from + count);
    if (options.json) {
        fmt::print("{}\n", Json(v, data, from).dump(2));
        return;
    }
    fmt::print("GUID: {}\nName: \"{}\"\nAttributes:\n", GuidText(v.guid), v.name);
    for (const auto& name : AttributeNames(v.attributes))
        fmt::print("\t{}\n", name);
    fmt::print("Value:\n");
    PrintDump(data, from);
}

// What the set subcommand was given. The optionals keep an absent option apart from a zero: offset
// 0 overwrites bytes at the start, while no offset replaces the whole data.
struct SetArgs {
    std::string ref;
    std::string hex;
    bool hexGiven = false; // DATA was given, maybe empty
    std::string fromFile;
    std::optional<uint64_t> offset;
    std::optional<uint32_t> attributes;
    bool resize = false;
};

std::vector<uint8_t> SetData(const SetArgs& args)
{
    if (!args.fromFile.empty()) {
        std::ifstream in(args.fromFile, std::ios::binary);
        if (!in)
            Exit(Fail("cannot read " + args.fromFile));
        // File bytes are taken raw and not as hex text; the stream buffer iterator also keeps
        // whitespace bytes, which formatted reading would skip.
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    const auto bytes = ParseHex(args.hex);
    if (!bytes)
        Exit(Fail("the data is not hex bytes: " + args.hex));
    return *bytes;
}

void Set(const Options& options, const SetArgs& args)
{
    // The two sides differ when both sources or neither were given, so past this line exactly one
    // is present and SetData can choose by fromFile alone.
    if (args.fromFile.empty() != args.hexGiven)
        Exit(Fail("give the data as HEX or --from-file FILE (one of them)"));
    const std::vector<uint8_t> bytes = SetData(args);
    const VariableRef ref = ParseRef(args.ref);
    NvramVariable v;
    // A plain name counts as existing here, and Resolve then exits if no variable has it. Creating
    // a variable therefore takes a GUID.
    const bool exists = !ref.guid || GetNvramVariable(ref.name, *ref.guid);
    if (exists) {
        v = Resolve(ref);
    } else if (args.offset) {
        Exit(Fail(fmt::format("no variable {}-{} to change at an offset", GuidText(*ref.guid), ref.name)));
    } else {
        v = { ref.name, *ref.guid, kDefaultAttributes, {} };
    }
    if (args.attributes) {
        if (auto problem = AttributeProblem(*args.attributes))
            Exit(Fail(fmt::format("{}: {}; nothing was written", Label(v), *problem)));
        // For an existing variable the option can only confirm the attributes it already has, so
        // the assignment below changes something only for a new one.
        if (exists && *args.attributes != v.attributes)
            Exit(Fail(fmt::format("{} has attributes {:#x}; a variable keeps its attributes (delete it and create it "
                                  "anew to change them); nothing was written",
                Label(v), v.attributes)));
        v.attributes = *args.attributes;
    }
    if (args.offset) {
        // The offset is tested first so that the subtraction can't wrap, and no sum is formed that
        // could overflow. In an 8-byte variable at offset 6, 2 bytes fit and 3 are refused.
        if (*args.offset > v.data.size() || bytes.size() > v.data.size() - *args.offset)
            Exit(Fail(fmt::format("{} bytes at {:#x} run past the end of {} ({} bytes)", bytes.size(), *args.offset,
                Label(v), v.data.size())));
        std::copy(bytes.begin(), bytes.end(), v.data.begin() + *args.offset);
    } else {
        if (bytes.empty())
            Exit(Fail(fmt::format("no data for {}: an empty variable is a deleted one (use vboard nvram delete); "
                                  "nothing was written",
                Label(v))));
        // A new variable has no earlier size to protect, so only an existing one needs --resize.
        if (exists && bytes.size() != v.data.size() && !args.resize)
            Exit(Fail(fmt::format("{} holds {} bytes, the data {}: give --resize to change its size; nothing was written",
                Label(v), v.data.size(), bytes.size())));
        v.data = bytes;
    }
    std::string error;
    if (!SetNvramVariable(v, &error))
        Exit(Fail(error));
    if (options.json)
        fmt::print("{}\n", Json(v, v.data, 0).dump(2));
    else
        fmt::print("{} {}: {} bytes\n", exists ? "changed" : "created", Label(v), v.data.size());
}

void Delete(const Options& options, const std::string& refText)
{
    const NvramVariable v = Resolve(ParseRef(refText));
    std::string error;
    if (!DeleteNvramVariable(v.name, v.guid, &error))
        Exit(Fail(error));
    // The delete has succeeded, so a variable still found under this name and GUID is the restored
    // default.
    const bool restored = GetNvramVariable(v.name, v.guid).has_value();
    if (options.json)
        fmt::print("{}\n", nlohmann::json { { "deleted", Label(v) }, { "restored_default", restored } }.dump(2));
    else
        fmt::print("deleted {}{}\n", Label(v), restored ? " (a built-in variable: the firmware restored its default)" : "");
}

} // namespace

void AddNvramCommand(CLI::App& app, Options& options)
{
    auto* nvram = app.add_subcommand("nvram", "The board's UEFI variables (GUID-Name, attributes, data as hex)");
    nvram->require_subcommand(1);

    auto* list = nvram->add_subcommand("list", "List the variables as GUID-Name");
    list->callback([&options] {
        if (!OpenBoard(options))
            Exit(1);
        List(options);
    });

    // The parser keeps references to these variables and the callbacks run during app.parse, after
    // this function has returned. They are static so that they still exist then.
    static std::string getRef;
    static std::optional<uint64_t> getOffset, getSize;
    auto* get = nvram->add_subcommand("get", "Print a variable: GUID, name, attributes, data");
    get->add_option("VARIABLE", getRef, "GUID-Name, Name-GUID or a unique name")->required();
    get->add_option("--offset", getOffset, "First byte to print");
    get->add_option("--size", getSize, "Bytes to print");
    get->callback([&options] {
        if (!OpenBoard(options))
            Exit(1);
        Get(options, getRef, getOffset, getSize);
    });

    static SetArgs setArgs;
    auto* set = nvram->add_subcommand("set", "Write a variable's data (hex or a file), whole or at an offset");
    set->add_option("VARIABLE", setArgs.ref, "GUID-Name, Name-GUID or a unique name")->required();
    // Not marked as required, because --from-file can take its place; Set checks that one of the
    // two is there.
    set->add_option("DATA", setArgs.hex, "The bytes in hex, e.g. 0100ff");
    set->add_option("--from-file", setArgs.fromFile, "Take the bytes from this file instead of DATA")
        ->check(CLI::ExistingFile);
    set->add_option("--offset", setArgs.offset, "Overwrite the bytes from here instead of the whole data");
    set->add_option("--attributes", setArgs.attributes, "Attributes of a new variable (default 7: NV, BS, RT)");
    set->add_flag("--resize", setArgs.resize, "Let a whole-data set change the variable's size");
    set->callback([&options, set] {
        // Counted on the option because an empty DATA argument leaves the same empty string as
        // none at all.
        setArgs.hexGiven = set->count("DATA") > 0;
        if (!OpenBoard(options))
            Exit(1);
        Set(options, setArgs);
    });

    static std::string deleteRef;
    auto* del = nvram->add_subcommand("delete", "Delete a variable (a built-in one comes back with its default)");
    del->add_option("VARIABLE", deleteRef, "GUID-Name, Name-GUID or a unique name")->required();
    del->callback([&options] {
        if (!OpenBoard(options))
            Exit(1);
        Delete(options, deleteRef);
    });
}

} // namespace vboard::tool
