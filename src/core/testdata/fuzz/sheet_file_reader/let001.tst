Letter
LET
0
2
;Sa|Sb
Sc|Xd
