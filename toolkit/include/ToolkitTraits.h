// The build choices in which the scan-range control's toolkit differs from
// the DTM's. The toolkit templates take one of these as their traits.
#pragma once

enum class SchemaNameCut {
    WordBeforeXml,       // letters, digits and "_" directly before ".xml"
    BackToDelimiter,     // every character before ".xml" back to a delimiter
};

// The XML handler searches sub-folders by their directory bit in both builds
// (a read-only folder is searched too); this choice is kept for reference.
enum class SubfolderTest {
    DirectoryBitSet,     // FILE_ATTRIBUTE_DIRECTORY among the attributes
    OnlyDirectoryBit,    // no attribute but FILE_ATTRIBUTE_DIRECTORY
};

// Which page base the build's pages sit on.
enum class PageBaseBuild {
    DtmPages,            // the DTM's pages
    ScanRange,           // the scan-range control's differences of the base
};

enum class HostedReadFailure {
    AnswerSFalse,        // a failing hosted display control reads as S_FALSE
    AnswerFailure,       // its own failure code is answered
};

struct DtmToolkitTraits {
    static constexpr const wchar_t* schemaPathsKey = L"Software\\Morvane Technologies\\_qx FDT Toolkit\\XML\\SchemaPaths";
    static constexpr SchemaNameCut schemaNameCut = SchemaNameCut::WordBeforeXml;
    static constexpr SubfolderTest subfolderTest = SubfolderTest::DirectoryBitSet;
    // Tooltips ask attribute 0x80000000 first and go on only when it is not zero.
    static constexpr bool tooltipsAskGateAttribute = false;
    static constexpr HostedReadFailure hostedReadFailure = HostedReadFailure::AnswerSFalse;
    // GetInheritedXMLNodeString takes a direction (up the parents or down the first children).
    static constexpr bool inheritedLookupHasDirection = false;
    static constexpr PageBaseBuild pageBase = PageBaseBuild::DtmPages;
    static constexpr bool entryRefreshAsksIdentityAttribute = false;
};

struct ScanRangeToolkitTraits {
    static constexpr const wchar_t* schemaPathsKey = L"Software\\Quellin system\\qx FDT Toolkit\\XML\\SchemaPaths";
    static constexpr SchemaNameCut schemaNameCut = SchemaNameCut::BackToDelimiter;
    static constexpr SubfolderTest subfolderTest = SubfolderTest::OnlyDirectoryBit;
    static constexpr bool tooltipsAskGateAttribute = true;
    static constexpr HostedReadFailure hostedReadFailure = HostedReadFailure::AnswerFailure;
    static constexpr bool inheritedLookupHasDirection = true;
    static constexpr PageBaseBuild pageBase = PageBaseBuild::ScanRange;
    // An entry refresh first asks attribute 0x80000000 and fails without an answer.
    static constexpr bool entryRefreshAsksIdentityAttribute = true;
};
