/* String ids of SetupShell.loc, the reference UI's language resource file (one per language
   folder). 168, 169, 170, 187 and 188 are the bootstrapper's own message boxes, which it loads
   from the same file; the others are the UI's. Included by the resource scripts too, so it
   holds only #defines. */
#pragma once

/* The bootstrapper's messages. */
#define IDS_ADMIN_CAPTION 168      /* caption of 169 and 170 */
#define IDS_ADMIN_TEXT_XP 169      /* administrator rights required (Windows XP) */
#define IDS_ADMIN_TEXT 170         /* administrator rights required (Windows Vista and later) */
#define IDS_RUNNING_TEXT 187       /* another instance is running */
#define IDS_RUNNING_CAPTION 188    /* its caption */

/* The reference UI's texts. %1, %2 and %3 in a text are replaced by the values its comment names. */
#define IDS_PROGRESS_TEXT 1001     /* status before the engine reports */
#define IDS_CANCEL 1002
#define IDS_REBOOT_TEXT_COMPLETE 1003
#define IDS_REBOOT_TEXT_INCOMPLETE 1004
#define IDS_RESTART_NOW 1005
#define IDS_RESTART_LATER 1006
#define IDS_MEDIA_TEXT 1007
#define IDS_OK 1008
#define IDS_TITLE 1009             /* window title: %1 product name */
#define IDS_TITLE_PLAIN 1010       /* window title without a product */
#define IDS_HEADING_INSTALL 1011   /* %1 product name */
#define IDS_HEADING_UNINSTALL 1012 /* %1 product name */
#define IDS_VERSION 1013           /* %1 a.b.c.d */
#define IDS_INSTALL_FOLDER 1014    /* %1 the install folder */
#define IDS_PERCENT 1015           /* %1 the percentage written */
#define IDS_COPYING 1016           /* %1 the file being written, relative to the install folder */
#define IDS_CONFIRM_CANCEL 1017    /* %1 product name */
#define IDS_CANCELLING 1018
#define IDS_END_INSTALLED 1019     /* %1 product name */
#define IDS_END_REMOVED 1020       /* %1 product name */
#define IDS_END_FAILED 1021        /* %1 the result in words, %2 0x%08X, %3 the log folder */
#define IDS_END_CANCELLED 1022     /* %1 product name, %2 0x%08X, %3 the log folder */
#define IDS_NO_DESCRIPTION 1023    /* the result in words when the system has none */
#define IDS_OPEN_LOG_FOLDER 1024
#define IDS_CLOSE 1025
