/* The names of a bundle's view of its stored trees, shared by the producer
 * (C++) and libcorvane-view.so (C), hence plain C.
 *
 * The record member lists, after its magic line, one entry a line:
 *   tree PATH    a file or directory stored at its own absolute PATH
 *   gconv PATH   the stored tree that is the C library's gconv directory
 *   locales      the bundle carries locales in the locale directory
 *   exec PATH    a stored executable the launcher patches like the program
 * Readers ignore lines they do not know. */
#ifndef CORVANE_CONTRACT_VIEW_RECORD_H
#define CORVANE_CONTRACT_VIEW_RECORD_H

#define CORVANE_VIEW_RECORD ".corvane.view"
#define CORVANE_VIEW_MAGIC "corvane view 1\n"
#define CORVANE_LOCALE_DIR ".corvane.locale"
#define CORVANE_VIEW_LIB "libcorvane-view.so"

#endif
