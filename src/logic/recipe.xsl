<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <html>
      <body>
        <h2>Recipe</h2>
        <table border="1">
          <tr><th>Tag</th><th>Value</th></tr>
          <xsl:for-each select="TAGLIST/TAG">
            <tr><td><xsl:value-of select="NAME"/></td><td><xsl:value-of select="VALUE"/></td></tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
