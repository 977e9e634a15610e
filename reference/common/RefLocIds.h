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

/* The reference UI's texts. */
#define IDS_PROGRESS_TEXT 1001
#define IDS_CANCEL 1002
#define IDS_REBOOT_TEXT_COMPLETE 1003
#define IDS_REBOOT_TEXT_INCOMPLETE 1004
#define IDS_RESTART_NOW 1005
#define IDS_RESTART_LATER 1006
#define IDS_MEDIA_TEXT 1007
#define IDS_OK 1008
