/*
 * Holds each slot's item pointer, null before any dynamic initialiser runs.
 */
#include "plugin/core/item_table.h"

constinit C_ITEM* g_itemTable[kItemCount] = {};
