// Reads the built deliverables with readelf and checks what the loader sees:
// the libraries they need, the symbols they import and export, and that
// nothing but the attach routine runs at load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Deliverable {
    const char* name;
    const char* path;
    std::set<std::string> needed;  // every one required; besides them only libc and the loader
    std::set<std::string> imports; // the platform functions it may import
    std::set<std::string> exports; // exactly these symbols are defined for others
    // The only function of its own in .init_array, or empty for none.
    std::string attachRoutine;
};

const std::set<std::string> kNexdImports = {
    "GetPortVal",
    "SetPortVal",
    "SetPortValReg",
    "NEXD_ReadMSR",
    "NEXD_WriteMSR",
    "MapPhysToLin",
    "UnmapPhysicalMemory",
    "AllocatePhysMemory",
    "FreePhysMemory",
    "SEG32_CALLBACK",
    "NEXD_Cpuid",
};
const std::set<std::string> kKernel32Imports = {
    "OutputDebugStringA",
    "Sleep",
    "GetTickCount",
    "LoadLibraryA",
    "GetProcAddress",
};

// What the compiler and the C start-up files may reference from libc and the loader.
const std::set<std::string> kLibcAllowed = {
    "memcpy",
    "memmove",
    "memset",
    "memcmp",
    "__cxa_finalize",
    "__gmon_start__",
    "_ITM_deregisterTMCloneTable",
    "_ITM_registerTMCloneTable",
};

// The C start-up file's own entry in .init_array; it constructs nothing.
const char* const kStartupInitEntry = "frame_dummy";

void PrintTo(const Deliverable& d, std::ostream* os) { *os << d.name; }

std::set<std::string> Union(std::initializer_list<std::set<std::string>> sets)
{
    std::set<std::string> all;
    for (auto const& s : sets)
        all.insert(s.begin(), s.end());
    return all;
}

std::vector<Deliverable> Deliverables()
{
    std::vector<Deliverable> list;
#ifdef VB_SETUPBRIDGE32_PATH
    list.push_back({
        "setupbridge32",
        VB_SETUPBRIDGE32_PATH,
        { "libNEXD.so", "libkernel32.so", "libQELMA.so" },
        Union({ kNexdImports, kKernel32Imports, { "Register" } }),
        { "main", "mainA", "mainW" },
        "SetupBridgeOnLoad",
    });
#endif
#ifdef VB_FWFLASH64_PATH
    list.push_back({
        "fwflash64",
        VB_FWFLASH64_PATH,
        { "libNEXD.so", "libkernel32.so" },
        Union({ kNexdImports, kKernel32Imports }),
        { "VELD_mb", "VELD_customer", "VELD_major_version", "VELD_minor_version", "VELD_date", "VELD_flash_size",
            "VELD_caller_id", "VELD_systemflag", "VELD_Model_String", "VELD_pmbase", "VELD_A_S5_Pkg", "VELD_logo",
            "VELD_product", "VELD_boot_block_version", "VELD_hardware_compatible_version", "VELD_block_count",
            "VELD_message", "VELD_check_bios_image", "VELD_update_bios_firmware", "VELD_get_bios_image",
            "VELD_check_bios_sw_version" },
        "",
    });
#endif
    // Each further deliverable adds its row here, under its path's macro.
    return list;
}

std::string Run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    pclose(pipe);
    return output;
}

std::string Readelf(const Deliverable& d, const char* options)
{
    return Run(std::string(VB_READELF) + " -W " + options + " '" + d.path + "'");
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

struct Symbol {
    uint64_t value;
    std::string type, bind, visibility, section, name;
};

// The rows of a readelf symbol table (--dyn-syms or -s), names without version.
std::vector<Symbol> Symbols(const std::string& table)
{
    std::vector<Symbol> symbols;
    static const std::regex row(R"(^\s*\d+:\s+([0-9a-fA-F]+)\s+\S+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+))");
    for (auto const& line : Lines(table)) {
        std::smatch m;
        if (!std::regex_search(line, m, row))
            continue;
        std::string name = m[6];
        name = name.substr(0, name.find('@'));
        symbols.push_back({ std::stoull(m[1], nullptr, 16), m[2], m[3], m[4], m[5], name });
    }
    return symbols;
}

class DeliverableCheck : public ::testing::TestWithParam<Deliverable> {
protected:
    void SetUp() override
    {
#ifdef VB_SANITIZER_BUILD
        GTEST_SKIP() << "the sanitizer build links its run-time into the deliverables";
#endif
        ASSERT_NE(Readelf(GetParam(), "-h").find("ELF Header"), std::string::npos) << GetParam().path;
    }
};

TEST_P(DeliverableCheck, NeedsOnlyThePlatformLibrariesAndLibc)
{
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::set<std::string> found;
    for (auto const& line : Lines(Readelf(GetParam(), "-d"))) {
        std::smatch m;
        if (std::regex_search(line, m, needed))
            found.insert(m[1]);
    }
    for (auto const& library : GetParam().needed)
        EXPECT_TRUE(found.count(library)) << "missing DT_NEEDED " << library;
    static const std::regex systemLibrary(R"(^(libc\.so\.\d+|ld-linux[-\w.]*\.so\.\d+)$)");
    for (auto const& library : found)
        EXPECT_TRUE(GetParam().needed.count(library) || std::regex_match(library, systemLibrary))
            << "unexpected DT_NEEDED " << library;
}

TEST_P(DeliverableCheck, ImportsOnlyTheContractAndAFewLibcSymbols)
{
    for (auto const& s : Symbols(Readelf(GetParam(), "--dyn-syms"))) {
        if (s.section != "UND" || s.name.empty())
            continue;
        EXPECT_TRUE(GetParam().imports.count(s.name) || kLibcAllowed.count(s.name)) << "unexpected import " << s.name;
    }
}

TEST_P(DeliverableCheck, ExportsExactlyItsInterface)
{
    std::set<std::string> exported, exportedFunctions;
    for (auto const& s : Symbols(Readelf(GetParam(), "--dyn-syms")))
        if (s.section != "UND" && s.bind != "LOCAL" && (s.visibility == "DEFAULT" || s.visibility == "PROTECTED")) {
            exported.insert(s.name);
            if (s.type == "FUNC")
                exportedFunctions.insert(s.name);
        }
    EXPECT_EQ(exported, GetParam().exports);

    // The library's own calls must not go through its exported function
    // names, which the host program could interpose (a host's main, say).
    // Exported variables are reached through the GOT on purpose: a host
    // linked against the library may hold them (copy relocation), and the
    // library must then see the host's copy.
    for (auto const& line : Lines(Readelf(GetParam(), "-r"))) {
        auto const fields = Fields(line);
        if (fields.size() >= 5 && exportedFunctions.count(fields[4].substr(0, fields[4].find('@'))))
            ADD_FAILURE() << "relocation against an exported function: " << line;
    }
}

TEST_P(DeliverableCheck, CarriesNoCxxRuntime)
{
    for (auto const& s : Symbols(Readelf(GetParam(), "--dyn-syms"))) {
        bool const runtime = s.name.rfind("_Z", 0) == 0 || (s.name.rfind("__cxa_", 0) == 0 && s.name != "__cxa_finalize")
            || s.name.rfind("__gxx_", 0) == 0 || s.name.rfind("_Unwind_", 0) == 0;
        EXPECT_FALSE(runtime) << "C++ run-time symbol " << s.name;
    }
    EXPECT_EQ(Readelf(GetParam(), "-S").find(".gcc_except_table"), std::string::npos) << "exception tables";
}

TEST_P(DeliverableCheck, RunsOnlyItsAttachRoutineAtLoad)
{
    bool const elf64 = Readelf(GetParam(), "-h").find("ELF64") != std::string::npos;
    size_t const pointerSize = elf64 ? 8 : 4;

    // The entries of .init_array as written in the file (the loader adds the
    // load address), read from the hex dump.
    std::vector<uint8_t> bytes;
    static const std::regex dumpRow(R"(^\s+0x[0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4}))");
    for (auto const& line : Lines(Readelf(GetParam(), "-x .init_array"))) {
        std::smatch m;
        if (!std::regex_search(line, m, dumpRow))
            continue;
        for (auto const& group : Fields(m[1]))
            for (size_t i = 0; i + 1 < group.size(); i += 2)
                bytes.push_back(static_cast<uint8_t>(std::stoul(group.substr(i, 2), nullptr, 16)));
    }
    ASSERT_EQ(bytes.size() % pointerSize, 0u);

    std::map<uint64_t, std::string> functions;
    for (auto const& s : Symbols(Readelf(GetParam(), "-s"))) {
        EXPECT_EQ(s.name.rfind("_GLOBAL__sub_I", 0), std::string::npos) << "dynamic initialiser " << s.name;
        if (s.type == "FUNC")
            functions[s.value] = s.name;
    }

    std::multiset<std::string> entries;
    for (size_t at = 0; at < bytes.size(); at += pointerSize) {
        uint64_t address = 0;
        for (size_t i = pointerSize; i > 0; --i)
            address = address << 8 | bytes[at + i - 1];
        entries.insert(functions.count(address) ? functions[address] : "unknown function");
    }
    std::multiset<std::string> expected = { kStartupInitEntry };
    if (!GetParam().attachRoutine.empty())
        expected.insert(GetParam().attachRoutine);
    EXPECT_EQ(entries, expected);
}

INSTANTIATE_TEST_SUITE_P(Built, DeliverableCheck, ::testing::ValuesIn(Deliverables()),
    [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

} // namespace
