// Reads the Windows DLLs' tables with the mingw-w64 objdump and checks what
// the Windows loader sees: the DLLs each imports and the functions it takes
// from them, its exports (undecorated names, nothing else), its machine and
// its entry point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using Names = std::set<std::string>;

// What ReadTables found in one dump. A field whose line never turned up keeps its initial value,
// so an empty format means that objdump gave no usable output.
struct PeTables {
    std::string format;                 // "pei-i386", "pei-x86-64"
    // All ones until the line is found, so that a missing line is not taken for 0, the value a DLL
    // without an entry routine has.
    unsigned long long entryPoint = ~0ull; // AddressOfEntryPoint (an RVA)
    // The keys are in lower case because Windows ignores case in DLL names and the expected lists
    // in kDlls are spelled that way.
    std::map<std::string, Names> imports; // DLL name in lower case -> functions
    Names exports;
};

std::string Lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Returns only the command's standard output. A pipe that cannot be opened gives an empty string
// and the exit status is dropped, so callers have to judge by the text.
std::string Run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    pclose(pipe);
    return out;
}

// What objdump -p prints, for the parts checked here.
PeTables ReadTables(const std::string& objdump, const std::string& dll)
{
    PeTables tables;
    // The single quotes keep a path with spaces one word for the shell.
    std::istringstream in(Run(objdump + " -p '" + dll + "'"));
    static const std::regex format(R"(file format (\S+))");
    static const std::regex entry(R"(^AddressOfEntryPoint\s+([0-9a-fA-F]+))");
    static const std::regex dllName(R"(^\s+DLL Name: (\S+))");
    // Takes exactly three columns: a hexadecimal address, a decimal hint and the name. A row such
    // as "  a1b4  1412  Sleep" yields "Sleep"; a heading whose first word is not hexadecimal does
    // not match.
    static const std::regex importEntry(R"(^\s+[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$)");
    static const std::regex exportEntry(R"(^\s+\[\s*\d+\] (\S+)\s*$)");
    // Import and export rows mean something only under their heading, so the loop remembers which
    // table it is in.
    enum class Section { None, Import, ExportNames } section = Section::None;
    std::string currentDll;
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, format) && tables.format.empty()) {
            tables.format = m[1];
        } else if (std::regex_search(line, m, entry)) {
            tables.entryPoint = std::stoull(m[1], nullptr, 16);
        } else if (std::regex_search(line, m, dllName)) {
            currentDll = Lower(m[1]);
            // Creates the entry even if no function row follows, so that the DLL still counts as
            // imported.
            tables.imports[currentDll];
            section = Section::Import;
        } else if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            section = Section::ExportNames;
        } else if (line.find_first_not_of(" \t") == std::string::npos) {
            // A blank line ends the export names but not the imports: import rows after it still
            // go to currentDll.
            if (section == Section::ExportNames)
                section = Section::None;
        } else if (section == Section::Import && std::regex_match(line, m, importEntry)) {
            tables.imports[currentDll].insert(m[1]);
        } else if (section == Section::ExportNames && std::regex_match(line, m, exportEntry)) {
            tables.exports.insert(m[1]);
        }
    }
    return tables;
}

// A ceiling, not a demand: a DLL may leave some of these out. What it cannot do without is in
// requiredImports.
const Names kKernel32 = { "OutputDebugStringA", "Sleep", "GetTickCount", "LoadLibraryA", "GetProcAddress" };
// NEXD's functions; NEXD_Cpuid is for the Linux builds only (Windows builds
// use the instruction).
const Names kNexd = { "GetPortVal", "SetPortVal", "SetPortValReg", "NEXD_ReadMSR", "NEXD_WriteMSR", "MapPhysToLin",
    "UnmapPhysicalMemory", "AllocatePhysMemory", "FreePhysMemory", "SEG32_CALLBACK" };

struct Dll {
    const char* name;
    const char* objdump;
    const char* path;
    const char* format;
    std::map<std::string, Names> allowedImports; // every DLL listed must be imported, from nothing else
    Names requiredImports;                       // functions each build must import (the ones it cannot work without)
    Names exports;
    bool hasEntryPoint;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const Dll& dll, std::ostream* os) { *os << dll.name; }

const Dll kDlls[] = {
    {
        "setupbridge32",
        VB_OBJDUMP_I686,
        VB_SETUPBRIDGE32_DLL,
        "pei-i386",
        { { "kernel32.dll", kKernel32 }, { "nexd.dll", kNexd }, { "qelma.dll", { "Register" } } },
        { "OutputDebugStringA", "LoadLibraryA", "GetProcAddress", "MapPhysToLin", "UnmapPhysicalMemory", "Register" },
        { "main", "mainA", "mainW" },
        true, // the attach routine
    },
    {
        "fwflash64",
        VB_OBJDUMP_X86_64,
        VB_FWFLASH64_DLL,
        "pei-x86-64",
        { { "kernel32.dll", kKernel32 }, { "nexd.dll", kNexd } },
        { "LoadLibraryA", "GetProcAddress", "MapPhysToLin", "UnmapPhysicalMemory", "AllocatePhysMemory",
            "FreePhysMemory", "SetPortValReg", "SEG32_CALLBACK" },
        {
            "VELD_mb", "VELD_customer", "VELD_major_version", "VELD_minor_version", "VELD_date", "VELD_flash_size",
            "VELD_caller_id", "VELD_systemflag", "VELD_Model_String", "VELD_pmbase", "VELD_A_S5_Pkg", "VELD_logo",
            "VELD_product", "VELD_boot_block_version", "VELD_hardware_compatible_version", "VELD_block_count",
            "VELD_message", "VELD_check_bios_image", "VELD_update_bios_firmware", "VELD_get_bios_image",
            "VELD_check_bios_sw_version",
        },
        false, // no entry routine
    },
};

class DllTables : public testing::TestWithParam<Dll> { };

TEST_P(DllTables, ImportOnlyTheContractsFunctionsAndExportExactlyTheInterface)
{
    const Dll& dll = GetParam();
    const PeTables tables = ReadTables(dll.objdump, dll.path);
    // Fatal, because without a readable file every later comparison would fail as a mere
    // consequence.
    ASSERT_EQ(tables.format, dll.format) << dll.path << " is missing or not the expected kind of PE file";

    // imported pools the functions of all DLLs, so the check of requiredImports does not look at
    // which DLL supplies a function.
    Names importedDlls, allowedDlls, imported;
    for (const auto& [name, functions] : tables.imports) {
        importedDlls.insert(name);
        imported.insert(functions.begin(), functions.end());
    }
    for (const auto& [name, functions] : dll.allowedImports)
        allowedDlls.insert(name);
    // No C run-time, libgcc or libstdc++ DLL, nothing but the platform.
    EXPECT_EQ(importedDlls, allowedDlls);
    for (const auto& [name, functions] : tables.imports) {
        auto allowed = dll.allowedImports.find(name);
        // The comparison of the DLL sets has already reported this one, and there is no function
        // list to hold it against.
        if (allowed == dll.allowedImports.end())
            continue;
        for (const auto& function : functions)
            EXPECT_TRUE(allowed->second.count(function)) << name << " import " << function << " is not in the contract";
    }
    for (const auto& function : dll.requiredImports)
        EXPECT_TRUE(imported.count(function)) << "no import of " << function;

    // Comparing whole sets reports a missing name as well as an extra one; "main@12" in place of
    // "main" would be both.
    EXPECT_EQ(tables.exports, dll.exports);
    // An entry point of 0 in the PE header tells the loader that there is no routine to call.
    if (dll.hasEntryPoint)
        EXPECT_NE(tables.entryPoint, 0u);
    else
        EXPECT_EQ(tables.entryPoint, 0u);
}

// The name becomes the test's suffix, as in "/fwflash64", so it must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Windows, DllTables, testing::ValuesIn(kDlls),
    [](const testing::TestParamInfo<Dll>& info) { return std::string(info.param.name); });

} // namespace
