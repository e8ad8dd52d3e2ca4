// Ends a pass over a package file: forgets the pass's meaning of the words.
// No include guard: every pass includes it.
#undef MD_PACKAGE_ALIAS
#undef MD_ENUM
#undef MD_BIT_SET
#undef MD_ITEM
#undef MD_ENUM_END
#undef MD_RECORD
#undef MD_FIELD
#undef MD_VECTOR
#undef MD_RECORD_END
