// YxAtom: an interned, reference-counted name. Equal texts share one record,
// so atoms compare by identity. Any thread may use atoms; one process-wide
// atom lock serialises the counts and the intern table.
//
// Callers may rely on:
// - yxatom_from_str of equal texts gives equal atoms while any of them is
//   held; after the last release the record is gone and the text interns
//   anew.
// - The null atom (from none) and the empty atom (from "") are static and
//   never freed; they are different atoms. An atom of all zero bytes is the
//   null atom.
// - A released atom is the null atom afterwards.
// - A thread that holds yxatom_lock may call every atom operation without
//   further locking until yxatom_unlock. The lock is not recursive.
#pragma once

struct YxAtomRec;

struct YxAtom {
  YxAtomRec *rec;
};

extern const YxAtom yxatom_null_atom;
extern const YxAtom yxatom_empty_atom;

// The interned atom of text: none gives the null atom, "" the empty atom.
void yxatom_from_str(YxAtom *atom, const char *text);
void yxatom_empty(YxAtom *atom);
void yxatom_copy(YxAtom *atom, const YxAtom *other);
// atom takes other's record; the one it held is released.
void yxatom_assign(YxAtom *atom, const YxAtom *other);
void yxatom_release(YxAtom *atom);

// The text; none for the null atom.
const char *yxatom_str(const YxAtom *atom);
// The text; "" for the null atom.
inline const char *yxatom_text_or_empty(const YxAtom *atom) {
  const char *text = yxatom_str(atom);
  return text ? text : "";
}
int yxatom_eq(const YxAtom *atom, const YxAtom *other);
int yxatom_is_null(const YxAtom *atom);

// 0, or -1 when the lock cannot be taken.
int yxatom_lock(void);
void yxatom_unlock(void);
// Creates the atom lock and the intern table once; 0 or -1. Every other
// operation calls it when needed.
int yxatom_tables_init(void);

// Inspection for tests and debugging: the number of interned records and the
// intern table's bucket count; 0, or -1 before the tables exist.
int yxatom_table_stats(int *count, int *buckets);
