/* Does nothing: its run time is what starting and ending a static program
   costs on this machine, the share of every command's time no program can
   save. */
int main(void) { return 0; }
