// Path checks of the reference install. Every path the install or the uninstall takes from
// the settings, the command line or a file in the cache is hostile until it passed these.
//
// Threading: no state; safe on any thread.
#pragma once
#include <windows.h>

#include <string>

// The result when a path leads through a junction or symbolic link the install did not make.
constexpr HRESULT kRefInstall_LinkRefused = HRESULT_FROM_WIN32(ERROR_CANT_ACCESS_FILE);
// The result for a path that is not a full local path, or a name that is not a plain name.
constexpr HRESULT kRefInstall_BadPath = HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);

// True for "X:\name[\name...]": a drive letter, a colon, a backslash and at least one further
// component, each a plain name (no "." or "..", no colon, no reserved device name, no trailing
// dot or blank, no control character), backslashes only, no trailing backslash, shorter than
// MAX_PATH. UNC paths, device paths ("\\?\", "\\.\"), relative and drive-relative paths and a
// bare drive root are false.
bool IsFullLocalPath(const std::wstring& strPath);

// True for one plain path component usable as a folder or registry key name (the rules of
// IsFullLocalPath's components, without any separator), at most 200 characters.
bool IsPlainName(const std::wstring& strName);

// True for a relative path below a folder: plain components joined by single backslashes.
bool IsPlainRelativePath(const std::wstring& strRelative);

// True when the folder strRoot itself, or any existing component of strRelative below it
// (the last one included), is a reparse point: a junction or a link leads elsewhere, and a
// deletion through it would reach files that are not the product's. Components that do not
// exist end the walk (nothing below them exists either).
bool PathCrossesLink(const std::wstring& strRoot, const std::wstring& strRelative);

// The part of strPath below strRoot (compared without regard to case), false when strPath does
// not lie strictly below strRoot.
bool RelativeBelow(const std::wstring& strRoot, const std::wstring& strPath, std::wstring& strRelative);

// Deletes a file, clearing a read-only attribute first. A file that is already gone counts as
// deleted. The system error otherwise, as an HRESULT; nothing is logged.
HRESULT DeletePlainFile(const std::wstring& strPath);
