Rows
ROWS
0
3
;Sr0|Sa
Sr1|Sb
