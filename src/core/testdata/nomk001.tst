No marker
NOMK
0
3
Sfirst
