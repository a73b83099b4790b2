#pragma once
// The check of every edition's patches (install/member_patch.h): each patch of its pack applied to
// its base, taken from the packages of the other releases the index lists, must make exactly the
// member it names (its SHA-256 is the member's name). A patch whose base is in none of them cannot
// be checked here and gets a note.
#include "tools/publisher/upload/object_source.h"
#include "tools/publisher/verify/release_verifier.h"

void CheckPatches(ObjectSource& source, VerifyReport& report);
