// The settings file layer: names, types, JSON forms of every value type and its messages.
#include <gtest/gtest.h>

#include <set>

#include "bpSettingNames.h"
#include "bpSettingsJson.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqSmartPtr.h"

namespace {

// Parses the text under the source name "test". On failure it records a non-fatal gtest failure
// with the parser's message and still returns doc, so the caller carries on with whatever
// ParseJsonText left there.
Json Parse(const char* pszText)
{
    Json doc;
    std::string strError;
    EXPECT_TRUE(ParseJsonText(pszText, "test", doc, strError)) << strError;
    return doc;
}

// Loads the text, expecting failure; the message.
std::string LoadError(const char* pszText)
{
    auto spCollection = NewKeyValueCollection();
    std::string strError;
    // The source name "settings.json" is what most expected messages in
    // ErrorsNameTheFileAndTheSetting begin with. The input text is printed if the load
    // unexpectedly succeeds.
    EXPECT_FALSE(LoadSettingsJson(Parse(pszText), "settings.json", spCollection.Get(), strError)) << pszText;
    return strError;
}

}  // namespace

// Checks the table from GetSettingNames: no name appears twice, keys strictly ascend, and exactly
// keys 0, 9 and 18 are required. A sample of names must also map to fixed key numbers and types.
TEST(SettingNames, KeysAndNamesAreUniqueAndRequiredAreTheThree)
{
    size_t cNames = 0;
    const SettingName* pNames = GetSettingNames(&cNames);
    std::set<std::string> names;
    std::set<DWORD> required;
    for (size_t i = 0; i < cNames; ++i) {
        // set::insert gives false in .second for a name already present, so a duplicate fails here
        // and prints that name.
        EXPECT_TRUE(names.insert(pNames[i].pszName).second) << pNames[i].pszName;
        if (i > 0) {
            // Comparing each key with the one before checks strict ascent, which also rules out a
            // repeated key without a second set.
            EXPECT_LT(pNames[i - 1].dwKey, pNames[i].dwKey);
        }
        if (pNames[i].bRequired)
            required.insert(pNames[i].dwKey);
    }
    // Required keys are gathered into a set, so table order does not matter. By the fixed list
    // below, 0, 9 and 18 are ProductId, IsolationId and IsolationRegistryHive.
    EXPECT_EQ((std::set<DWORD>{0, 9, 18}), required);
    // These pairs pin key numbers and types by name. A renumbering or retyping fails here even
    // when the uniqueness and order checks above still pass.
    const struct { const char* pszName; DWORD dwKey; BYTE bType; } fixed[] = {
        {"ProductId", 0, eValueType_StringW}, {"VersionMajor", 1, eValueType_DWord},
        {"VersionRevision", 4, eValueType_DWord}, {"DefaultLanguage", 5, eValueType_StringW},
        {"IsolationId", 9, eValueType_StringW}, {"BuildId", 14, eValueType_StringW},
        {"IsolationRegistryHive", 18, eValueType_StringW}, {"TwoPhase", 100, eValueType_Bool},
        {"AllowCopyBaseCache", 20513, eValueType_Bool},
    };
    for (const auto& item : fixed) {
        const SettingName* pName = FindSettingByName(item.pszName);
        // ASSERT ends the test on an unknown name before pName is dereferenced.
        ASSERT_NE(nullptr, pName) << item.pszName;
        EXPECT_EQ(item.dwKey, pName->dwKey);
        EXPECT_EQ(item.bType, pName->bType);
    }
}

TEST(SettingNames, TypeNamesParseBack)
{
    // Every type code from 0 through kValueTypeLast must come back from its own name.
    for (BYTE b = 0; b <= kValueTypeLast; ++b) {
        // bParsed starts at 0xFF, so a parse that reports success without writing its output shows
        // up as a mismatch.
        BYTE bParsed = 0xFF;
        ASSERT_TRUE(ParseValueTypeName(GetValueTypeName(b), &bParsed));
        EXPECT_EQ(b, bParsed);
    }
    BYTE bType = 0;
    // The upper-case spelling "DWORD" is accepted, while a name outside the set such as "int" is
    // refused.
    EXPECT_TRUE(ParseValueTypeName("DWORD", &bType));
    EXPECT_EQ(eValueType_DWord, bType);
    EXPECT_FALSE(ParseValueTypeName("int", &bType));
    DWORD dwKey = 0;
    // Key numbers are held to 32 bits. 4294967296 is 2^32, one past the largest DWORD, and "-1" is
    // refused rather than wrapped, while 4294967295 itself is accepted as 0xFFFFFFFF.
    EXPECT_FALSE(ParseKeyNumber("4294967296", &dwKey));
    EXPECT_FALSE(ParseKeyNumber("-1", &dwKey));
    EXPECT_TRUE(ParseKeyNumber("4294967295", &dwKey));
    EXPECT_EQ(0xFFFFFFFFu, dwKey);
}

// Every value type that can be written comes back from export unchanged.
TEST(SettingsJson, EveryTypeRoundTrips)
{
    // Named keys take bare values; keys 1000 to 1017 use the {"type", "value"} form. Numbers sit
    // at type limits, such as -128 for char, 65535 for word and the int64 and uint64 extremes, so
    // any narrowing during load or save breaks the equality checks below.
    const char* pszText = R"({
        "ProductId": "Vantry \u00e9t\u00e9",
        "VersionMajor": 4294967295,
        "IsolationId": "{01234567-89AB-CDEF-0123-456789ABCDEF}",
        "IsAddOn": true,
        "IsolationRegistryHive": "Software\\Ostrel\\Silo",
        "NoReboot": false,
        "1000": {"type": "char", "value": -128},
        "1001": {"type": "byte", "value": 255},
        "1002": {"type": "short", "value": -32768},
        "1003": {"type": "word", "value": 65535},
        "1004": {"type": "long", "value": -2147483648},
        "1005": {"type": "dword", "value": 7},
        "1006": {"type": "int64", "value": -9223372036854775808},
        "1007": {"type": "uint64", "value": 18446744073709551615},
        "1008": {"type": "double", "value": 2.5},
        "1009": {"type": "guid", "value": "{A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9F}"},
        "1010": {"type": "block16", "value": "000102030405060708090a0b0c0d0e0f"},
        "1011": {"type": "stringa", "value": "ansi text"},
        "1012": {"type": "string", "value": ""},
        "1013": {"type": "binary", "value": "00ff10"},
        "1014": {"type": "variant", "value": {"vt": "i4", "value": -5}},
        "1015": {"type": "variant", "value": {"vt": "bstr", "value": "in a variant"}},
        "1016": {"type": "object", "value": {"ProductId": "nested", "9999": {"type": "bool", "value": true}}},
        "1017": {"type": "bool", "value": true}
    })";
    const Json input = Parse(pszText);
    auto spCollection = NewKeyValueCollection();
    std::string strError;
    // The source name only appears in messages; loading must succeed for every entry.
    ASSERT_TRUE(LoadSettingsJson(input, "settings.json", spCollection.Get(), strError)) << strError;
    // The input already holds keys 0, 9 and 18, so the required check passes.
    EXPECT_TRUE(CheckRequiredSettings(spCollection.Get(), "settings.json", strError)) << strError;
    EXPECT_EQ(eValueType_StringW, spCollection->GetType(0));
    EXPECT_EQ(eValueType_DWord, spCollection->GetType(1));
    // The nested settings under key 1016 are stored as one value of the object type.
    EXPECT_EQ(eValueType_Object, spCollection->GetType(1016));

    Json output;
    // Exports the loaded collection back to JSON; the round trip below is judged on this output.
    ASSERT_TRUE(SaveSettingsJson(spCollection.Get(), output, strError)) << strError;
    // Keys ascending; named keys by name; the same values.
    auto spAgain = NewKeyValueCollection();
    // The export must load with the same loader; its dump is printed on failure to show the
    // exported form.
    ASSERT_TRUE(LoadSettingsJson(output, "export", spAgain.Get(), strError)) << strError << output.dump();
    Json again;
    ASSERT_TRUE(SaveSettingsJson(spAgain.Get(), again, strError));
    // A second export of the reloaded collection must equal the first, so saving and loading again
    // changes nothing.
    EXPECT_EQ(output, again);
    // Each input member must appear under the same key with the same JSON value. For this to hold,
    // the input names table keys by name, other keys by number, and spells types as export writes
    // them.
    for (auto it = input.begin(); it != input.end(); ++it) {
        ASSERT_TRUE(output.contains(it.key())) << it.key();
        EXPECT_EQ(it.value(), output[it.key()]) << it.key();
    }
    // Key 0 is the lowest key, so the ascending export puts ProductId first.
    EXPECT_EQ("ProductId", output.begin().key());
}

TEST(SettingsJson, ErrorsNameTheFileAndTheSetting)
{
    // Each case gives input the loader must refuse and a part of the expected message. -1 and
    // 4294967296 sit just outside the dword range, and 1 is not taken as a bool. A named key in
    // typed form must name its own type. "ProductId" and "0" are the same key, so giving both is a
    // duplicate.
    const struct { const char* pszText; const char* pszExpected; } cases[] = {
        {R"({"ProductIdent": "x"})", "settings.json: unknown setting name \"ProductIdent\""},
        {R"({"VersionMajor": "6"})", "settings.json: \"VersionMajor\" (key 1) must be a dword"},
        {R"({"VersionMajor": -1})", "\"VersionMajor\" (key 1) must be a dword: expected an integer from 0 to 4294967295"},
        {R"({"VersionMajor": 4294967296})", "must be a dword"},
        {R"({"IsAddOn": 1})", "settings.json: \"IsAddOn\" (key 11) must be a bool: expected true or false, found the integer 1"},
        {R"({"ProductId": 5})", "\"ProductId\" (key 0) must be a string"},
        {R"({"ProductId": {"type": "dword", "value": 5}})", "\"ProductId\" (key 0) must be a string, not a dword"},
        {R"({"1234": 5})", "settings.json: key 1234 is not a named setting: give its type"},
        {R"({"1234": {"type": "integer", "value": 5}})", "key 1234: unknown type \"integer\""},
        {R"({"1234": {"type": "byte", "value": 256}})", "key 1234 must be a byte"},
        {R"({"1234": {"type": "guid", "value": "{nope}"}})", "key 1234 must be a guid"},
        {R"({"1234": {"type": "block16", "value": "00"}})", "key 1234 must be a block16"},
        {R"({"1234": {"type": "binary", "value": "0g"}})", "key 1234 must be a binary"},
        {R"({"1234": {"type": "empty", "value": null}})", "key 1234 must be a empty"},
        {R"({"1234": {"type": "variant", "value": {"vt": "dispatch"}}})", "unknown VARIANT kind"},
        {R"({"ProductId": "a", "0": {"type": "string", "value": "b"}})", "\"ProductId\" (key 0) is given twice"},
        {R"([1, 2])", "settings.json: settings must be a JSON object"},
    };
    for (const auto& item : cases) {
        const std::string strError = LoadError(item.pszText);
        // find rather than equality, so each expectation needs only to appear somewhere in the
        // message.
        EXPECT_NE(std::string::npos, strError.find(item.pszExpected)) << item.pszText << "\n  gave: " << strError;
    }
}

TEST(SettingsJson, EachRequiredKeyIsChecked)
{
    // Each case leaves out one of the three required keys. Loading still succeeds, and only
    // CheckRequiredSettings fails.
    const struct { const char* pszText; const char* pszMissing; } cases[] = {
        {R"({"IsolationId": "{x}", "IsolationRegistryHive": "h"})", "required setting \"ProductId\" (key 0) is missing"},
        {R"({"ProductId": "p", "IsolationRegistryHive": "h"})", "required setting \"IsolationId\" (key 9) is missing"},
        {R"({"ProductId": "p", "IsolationId": "{x}"})", "required setting \"IsolationRegistryHive\" (key 18) is missing"},
    };
    for (const auto& item : cases) {
        auto spCollection = NewKeyValueCollection();
        std::string strError;
        ASSERT_TRUE(LoadSettingsJson(Parse(item.pszText), "s.json", spCollection.Get(), strError)) << strError;
        EXPECT_FALSE(CheckRequiredSettings(spCollection.Get(), "s.json", strError));
        // The whole message is compared: source name, a colon and space, then the missing setting
        // by name and key.
        EXPECT_EQ(std::string("s.json: ") + item.pszMissing, strError);
    }
}

TEST(SettingsJson, BrokenJsonIsReportedWithTheSource)
{
    Json doc;
    std::string strError;
    // Truncated text fails, and the message must start at position 0 with the source name.
    EXPECT_FALSE(ParseJsonText("{\"ProductId\": ", "settings.json", doc, strError));
    EXPECT_EQ(0u, strError.find("settings.json: not valid JSON"));
    // Text starting with a UTF-8 byte order mark still parses.
    EXPECT_TRUE(ParseJsonText("\xEF\xBB\xBF{}", "bom.json", doc, strError)) << strError;
}

TEST(SettingsJson, CommandLineValues)
{
    // Each entry converts a command-line string for one type into JSON, compared as dumped text.
    // "0" gives false, "0x10" is read as hexadecimal 16, and a variant is given as JSON.
    const struct { BYTE bType; const char* pszText; const char* pszJson; } good[] = {
        {eValueType_Bool, "true", "true"}, {eValueType_Bool, "0", "false"},
        {eValueType_DWord, "0x10", "16"}, {eValueType_Long, "-12", "-12"},
        {eValueType_StringW, "some text", "\"some text\""}, {eValueType_Double, "1.5", "1.5"},
        {eValueType_Variant, "{\"vt\":\"ui4\",\"value\":3}", "{\"vt\":\"ui4\",\"value\":3}"},
    };
    for (const auto& item : good) {
        Json value;
        std::string strError;
        ASSERT_TRUE(ValueFromCommandLine(item.bType, item.pszText, value, strError)) << item.pszText << strError;
        EXPECT_EQ(item.pszJson, value.dump());
    }
    // Each is refused: "yes" is not a bool, "12a" has trailing characters, the text is empty, "{"
    // is an unclosed object, and 0x10000000000000000 is 2^64, one past the uint64 limit.
    const struct { BYTE bType; const char* pszText; } bad[] = {
        {eValueType_Bool, "yes"}, {eValueType_DWord, "12a"}, {eValueType_DWord, ""}, {eValueType_Object, "{"},
        {eValueType_UInt64, "0x10000000000000000"},
    };
    for (const auto& item : bad) {
        Json value;
        std::string strError;
        EXPECT_FALSE(ValueFromCommandLine(item.bType, item.pszText, value, strError)) << item.pszText;
    }
    // Range is checked when the value is set.
    auto spCollection = NewKeyValueCollection();
    Json value;
    std::string strError;
    // 70000 is above 65535, the largest word, yet conversion succeeds. The range is only checked
    // by SetValueFromJson, whose message starts with its source name.
    ASSERT_TRUE(ValueFromCommandLine(eValueType_Word, "70000", value, strError));
    EXPECT_FALSE(SetValueFromJson(spCollection.Get(), 5000, eValueType_Word, value, "command line", strError));
    EXPECT_EQ(0u, strError.find("command line: key 5000 must be a word"));
}

// The one rule for setting values, which the bootstrapper applies at run time and the tool
// before it writes: each case sets one value on top of a valid collection.
TEST(SettingValues, ValidateSettingsJudgesEachValueAsTheBootstrapperDoes)
{
    // A case whose load fails is judged against the loader's message, and hrExpected is not
    // checked for it. Every other case must give hrExpected from ValidateSettings, with a reason
    // that starts with pszReason.
    const struct
    {
        const char* pszSettings;  // merged over the valid base
        HRESULT hrExpected;
        const char* pszReason;    // the start of the reason; nullptr for a valid collection
    } cases[] = {
        {R"({})", S_OK, nullptr},
        {R"({"ProductId": "My App 2.0", "BuildId": "{a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90}",
             "DefaultLanguage": "0901", "RemoveLanguages": "0407  040c 10c0a", "VersionMajor": 65535,
             "IsolationRegistryHive": "Software\\My Company\\My.App"})", S_OK, nullptr},
        {R"({"ProductId": "My:App"})", E_INVALIDARG, "ProductID is not a plain folder name: My:App"},
        {R"({"ProductId": "..\\x"})", E_INVALIDARG, "ProductID is not a plain folder name: ..\\x"},
        {R"({"ProductId": "CON"})", E_INVALIDARG, "ProductID is not a plain folder name: CON"},
        {R"({"IsolationId": "not-a-guid"})", E_INVALIDARG, "the isolation guid is not a braced GUID: not-a-guid"},
        {R"({"IsolationId": "3B1A6C2E-8D4F-4E6A-9B2C-1D3E5F7A9C0B"})", E_INVALIDARG, "the isolation guid is not a braced GUID"},
        {R"({"BuildId": "{3B1A6C2E-8D4F-4E6A-9B2C-1D3E5F7A9C0}"})", E_INVALIDARG, "the compile guid is not a braced GUID"},
        {R"({"IsolationRegistryHive": "Software\\..\\System"})", E_INVALIDARG,
         "the isolation registry hive is not a key path below HKEY_LOCAL_MACHINE: Software\\..\\System"},
        {R"({"IsolationRegistryHive": "\\Software\\X"})", E_INVALIDARG, "the isolation registry hive is not"},
        {R"({"IsolationRegistryHive": "Software\\X\\"})", E_INVALIDARG, "the isolation registry hive is not"},
        {R"({"DefaultLanguage": "English"})", E_INVALIDARG, "the default language is not 4 or 5 hexadecimal digits: English"},
        {R"({"DefaultLanguage": "409"})", E_INVALIDARG, "the default language is not 4 or 5 hexadecimal digits: 409"},
        {R"({"DefaultLanguage": "0009"})", E_INVALIDARG, "the default language is not 4 or 5 hexadecimal digits: 0009"},
        {R"({"RemoveLanguages": "0407 00000"})", E_INVALIDARG, "a language to remove is not 4 or 5 hexadecimal digits: 00000"},
        {R"({"RemoveLanguages": "0407 ..\\x"})", E_INVALIDARG, "a language to remove is not 4 or 5 hexadecimal digits: ..\\x"},
        {R"({"VersionBuild": 65536})", E_INVALIDARG, "the version part setting 3 (VersionBuild) is out of range (0 to 65535): 65536"},
        // A value of the wrong type: the settings file's reader refuses it already.
        {R"({"9": {"type": "guid", "value": "{3B1A6C2E-8D4F-4E6A-9B2C-1D3E5F7A9C0B}"}})", E_INVALIDARG,
         "must be a string, not a guid"},
        {R"({"11": {"type": "dword", "value": 1}})", E_INVALIDARG, "must be a bool, not a dword"},
        {R"({"ExitCodeStyle": "MSI"})", S_OK, nullptr},
        {R"({"ExitCodeStyle": "hresult"})", S_OK, nullptr},
        {R"({"ExitCodeStyle": "win32"})", E_INVALIDARG, "the exit code style is neither \"hresult\" nor \"msi\": win32"},
    };
    // The base holds only the three required keys with valid values, so each case changes just
    // what it names.
    const char kBase[] = R"({"ProductId": "MyApp", "IsolationId": "{3B1A6C2E-8D4F-4E6A-9B2C-1D3E5F7A9C0B}",
        "IsolationRegistryHive": "Software\\MyCompany\\MyApp"})";
    for (const auto& item : cases) {
        SCOPED_TRACE(item.pszSettings);
        Json doc = Parse(kBase);
        const Json change = Parse(item.pszSettings);
        for (auto& member : change.items()) {
            // Removes the key about to be replaced, so update below installs the case's value on
            // its own.
            doc.erase(member.key());
            // A key given by its number replaces the base's value under the key's name.
            const std::string& strKey = member.key();
            // A key of digits alone names the same setting as its table name, so the named form is
            // also removed. Otherwise both forms would reach the loader, which refuses a key given
            // twice. The digit-only test keeps std::stoul from seeing a name.
            if (!strKey.empty() && strKey.find_first_not_of("0123456789") == std::string::npos) {
                if (const ZIRA::SSettingKeyInfo* pInfo = ZIRA::FindSettingKey(std::stoul(strKey)))
                    doc.erase(pInfo->pszName);
            }
        }
        doc.update(change);
        auto spCollection = NewKeyValueCollection();
        std::string strError;
        // A wrong type is refused at load, so such a case must carry a reason, and the loader's
        // message must contain it.
        if (!LoadSettingsJson(doc, "test", spCollection.Get(), strError)) {
            ASSERT_NE(nullptr, item.pszReason) << strError;
            EXPECT_NE(std::string::npos, strError.find(item.pszReason)) << strError;
            continue;
        }
        std::wstring strReason;
        EXPECT_EQ(item.hrExpected, ZIRA::ValidateSettings(spCollection.Get(), strReason));
        if (item.pszReason) {
            // Widens each char to wchar_t, which keeps the ASCII reason text unchanged.
            const std::wstring strExpected(item.pszReason, item.pszReason + strlen(item.pszReason));
            // Position 0 means the reason must start with the expected text.
            EXPECT_EQ(0u, strReason.find(strExpected)) << std::string(strReason.begin(), strReason.end());
        }
    }
    // The same type rule for a collection made another way.
    auto spCollection = NewKeyValueCollection();
    // A collection filled by direct set calls skips the JSON loader's type check. ValidateSetting
    // must still refuse a bool under key 9.
    ASSERT_TRUE(spCollection->SetBool(ZIRA::eSettingKey_IsolationId, true));
    std::wstring strReason;
    EXPECT_EQ(E_INVALIDARG, ZIRA::ValidateSetting(spCollection.Get(), ZIRA::eSettingKey_IsolationId, strReason));
    EXPECT_EQ(L"setting 9 (IsolationId) must be a string, not a bool", strReason);
}

// A missing required key is named; a collection with keys outside the table only is otherwise
// judged by its table keys.
TEST(SettingValues, ValidateSettingsNamesTheFirstMissingRequiredKey)
{
    auto spCollection = NewKeyValueCollection();
    // Only ProductId is set, so IsolationId (key 9) and IsolationRegistryHive (key 18) are both
    // missing. Key 7000 is outside the table.
    ASSERT_TRUE(spCollection->SetStringW(0, L"MyApp"));
    ASSERT_TRUE(spCollection->SetDWord(7000, 5));
    std::wstring strReason;
    // The message names key 9 and not key 18, so the first missing required key is reported.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), ZIRA::ValidateSettings(spCollection.Get(), strReason));
    EXPECT_EQ(L"required setting 9 (IsolationId) is missing", strReason);
    // One key alone: an absent key and a key outside the table are valid.
    EXPECT_EQ(S_OK, ZIRA::ValidateSetting(spCollection.Get(), 9, strReason));
    EXPECT_EQ(S_OK, ZIRA::ValidateSetting(spCollection.Get(), 7000, strReason));
    // A null collection gives E_POINTER.
    EXPECT_EQ(E_POINTER, ZIRA::ValidateSettings(nullptr, strReason));
}
