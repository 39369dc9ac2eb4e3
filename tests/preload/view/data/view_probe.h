/* What the probe's two files share. */
#pragma once

void show_fd(int fd);
/* Runs op when it is one of the boundary operations; 0 when it is not. */
int probe_more(const char *op, const char *a, const char *b);
