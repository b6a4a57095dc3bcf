Tags
TAGS
0
2
;Sa|TTank1
Sb|T
